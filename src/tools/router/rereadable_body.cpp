/*
 * Hands out the source's bytes while copying them, then serves later passes from that copy. Each
 * replay fills a new copy, so it can be followed by another.
 */
#include "tools/router/rereadable_body.h"

#include <algorithm>
#include <cstring>

namespace kd::router {

Result<size_t> RereadableBody::Read(char* buffer, size_t size) {
  size_t n = 0;
  if (from_copy_) {
    n = std::min(size, replay_.size() - replay_offset_);
    std::memcpy(buffer, replay_.data() + replay_offset_, n);
    replay_offset_ += n;
  } else {
    auto read = body_->Read(buffer, size);
    if (!read) return read;
    n = *read;
  }
  if (n == 0 && size > 0) {
    Reread();
    return 0;
  }
  if (overflowed_) return n;
  if (copy_.size() + n > max_kept_) {
    overflowed_ = true;
    copy_.clear();
    copy_.shrink_to_fit();
    return n;
  }
  copy_.append(buffer, n);
  return n;
}

void RereadableBody::Reread() {
  // A second call before any new read finds copy_ empty and leaves the pending replay in place.
  if (overflowed_ || copy_.empty()) return;
  replay_ = std::move(copy_);
  copy_.clear();
  replay_offset_ = 0;
  from_copy_ = true;
}

}  // namespace kd::router
