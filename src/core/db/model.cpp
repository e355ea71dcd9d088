/*
 * Chooses the tags of a model's events; a HookTagger's list wins, even when empty.
 */
#include "core/db/model.h"

namespace kd::core {

std::vector<std::string> ModelHookTags(const Model& model) {
  if (const auto* tagger = dynamic_cast<const HookTagger*>(&model)) return tagger->HookTags();
  return {model.TableName()};
}

}  // namespace kd::core
