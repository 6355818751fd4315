// The analysers of one carving scan, made from the chosen type codes through one table: a row
// per analyser, with the codes it serves (its class declares them) and how it is made. An
// analyser is made once however many of its codes are chosen.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "raw/raw_analyser.h"

struct RawAnalyserRow {
    std::span<const std::int32_t> codes; // its own code first
    std::unique_ptr<IRawFileAnalyser> (*make)();
};

// Every analyser the carver has, in the order a scan tries them for the same key.
[[nodiscard]] std::span<const RawAnalyserRow> RawAnalyserRows();

class RawAnalyserRegistry {
public:
    // Destroys the analysers held and makes them anew for codes, in order: for each code the
    // analysers that serve it, unless made already.
    void Rebuild(const std::vector<std::int32_t>& codes);
    [[nodiscard]] const std::vector<std::unique_ptr<IRawFileAnalyser>>& Analysers() const {
        return analysers;
    }
    [[nodiscard]] bool Empty() const { return analysers.empty(); }

private:
    std::vector<std::unique_ptr<IRawFileAnalyser>> analysers;
};
