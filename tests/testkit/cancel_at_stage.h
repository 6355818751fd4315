// A progress sink that cancels once a stage of a given text begins, and keeps the stages seen.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "model/build_callback.h"

namespace testkit {

// Answers -1 from the first Poll after a stage with the given text has begun.
class CancelAtStage : public CProgressState {
public:
    explicit CancelAtStage(std::string text) : text(std::move(text)) {}
    std::int32_t BeginStage(const std::string& stage, std::uint64_t total) override {
        stages.push_back(stage);
        if (stage == text) RequestCancel();
        return CProgressState::BeginStage(stage, total);
    }
    std::vector<std::string> stages;

private:
    std::string text;
};

}  // namespace testkit
