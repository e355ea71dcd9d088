/*
 * Finds the nearest recording wrapper along the Unwrap chain and reports what it noted about the
 * answer.
 */
#include "tools/router/response_writer.h"

namespace kd::router {

namespace {

const ResponseWriter* FindRecorder(http::ResponseWriter& w) {
  // The search starts at w itself, so a recorder passed in directly is found; a null Unwrap ends
  // it.
  for (http::ResponseWriter* current = &w; current; current = current->Unwrap()) {
    if (const auto* recorder = dynamic_cast<const ResponseWriter*>(current)) return recorder;
  }
  return nullptr;
}

}  // namespace

bool Written(http::ResponseWriter& w) {
  const ResponseWriter* recorder = FindRecorder(w);
  return recorder && recorder->Written();
}

int WrittenStatus(http::ResponseWriter& w) {
  const ResponseWriter* recorder = FindRecorder(w);
  return recorder ? recorder->Status() : 0;
}

}  // namespace kd::router
