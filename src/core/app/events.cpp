/*
 * Derives the tags of the model, record, collection and mail events from the object each one
 * carries; an event whose object is not set has an empty list of tags.
 */
#include "core/app/events.h"

#include "core/collections/collection.h"
#include "core/db/model.h"
#include "core/records/record.h"

namespace kd::core {

std::vector<std::string> ModelEvent::Tags() const {
  if (!model) return {};
  return ModelHookTags(*model);
}

std::vector<std::string> RecordEvent::Tags() const {
  return record ? record->HookTags() : std::vector<std::string>{};
}

std::vector<std::string> RecordEnrichEvent::Tags() const {
  return record ? record->HookTags() : std::vector<std::string>{};
}

std::vector<std::string> CollectionEvent::Tags() const {
  return collection ? collection->HookTags() : std::vector<std::string>{};
}

std::vector<std::string> MailerRecordEvent::Tags() const {
  return record ? record->HookTags() : std::vector<std::string>{};
}

std::vector<std::string> RecordRequestEventBase::Tags() const {
  // With both set, the tags of the record are not consulted.
  if (collection) return collection->HookTags();
  return record ? record->HookTags() : std::vector<std::string>{};
}

}  // namespace kd::core
