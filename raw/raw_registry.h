// The analysers of one carving scan, made from the chosen type codes: one explicit table,
// row for row with the type table, and the coverage rules that keep one analyser per family.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "raw/raw_analyser.h"

class RawAnalyserRegistry {
public:
    // Destroys the analysers held and makes them anew for codes, in order: for each code an
    // analyser unless one already present covers it.
    void Rebuild(const std::vector<std::int32_t>& codes);
    [[nodiscard]] const std::vector<std::unique_ptr<IRawFileAnalyser>>& Analysers() const {
        return analysers;
    }
    [[nodiscard]] bool Empty() const { return analysers.empty(); }

    // True when an analyser of own code `own` covers the code.
    static bool Covers(std::int32_t own, std::int32_t code);

private:
    bool Covered(std::int32_t code) const;
    bool HasOwnCode(std::int32_t own) const;
    void Make(std::int32_t code);

    std::vector<std::unique_ptr<IRawFileAnalyser>> analysers;
};
