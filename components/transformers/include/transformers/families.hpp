#pragma once
// The model families the library builds, by the names the services give
// them: "Bart", "T5", "LongT5", "Pegasus", "ProphetNet" (summarization),
// "NLLB" (translation), "XLM-RoBERTa" (token classification).
#include <optional>
#include <string_view>
#include <vector>

namespace transformers {

enum class Task { Translation, Summarization, TokenClassification };

// The task of the family of this name (compared exactly), or nothing.
std::optional<Task> family_task(std::string_view name);

// The names of the families of a task, in declaration order.
std::vector<std::string_view> family_names(Task task);

}  // namespace transformers
