/*
 * Reads the first part before choosing a route, so the payload's length need not be known. A short
 * first read is sent as a single PUT; otherwise an upload id is obtained, parts are sent by
 * several threads, and the list of their ETags completes the object. The workers share the stream,
 * the part counter and the parts list under one mutex, while the requests themselves run outside
 * it. Once an upload id exists, a failure in sending or completing leads to an abort.
 */
#include "tools/s3/uploader.h"

#include <fmt/core.h>

#include <algorithm>
#include <optional>
#include <thread>

#include "tools/s3/xml.h"

namespace kd::s3 {

size_t PartSize(size_t min_part_size, int part_number) {
  // Integer division makes steps of a thousand: part 1000 gives 999 / 1000 = 0 doublings, part
  // 1001 gives 1, and part 10000 gives 9, which turns 6 MiB into 3 GiB. Numbers below 1 count as
  // 1.
  const int doublings = std::min((std::max(part_number, 1) - 1) / 1000, 30);
  const size_t grown = min_part_size << doublings;
  // If the shift loses high bits and comes out below the minimum, the minimum is used. A minimum
  // above kMaxPartSize wins over that limit.
  return std::min(std::max(grown, min_part_size), std::max(min_part_size, kMaxPartSize));
}

// Read may deliver less than asked, so this loops until the part is full or the stream ends. A
// result shorter than size therefore means the end, which both Upload and the workers rely on. On
// an error the bytes read so far are dropped.
Result<std::string> Uploader::ReadPart(size_t size) {
  std::string part(size, '\0');
  size_t filled = 0;
  while (filled < size) {
    auto n = payload->Read(part.data() + filled, size - filled);
    if (!n) return Fail(n.error());
    if (*n == 0) break;
    filled += *n;
  }
  part.resize(filled);
  return part;
}

// Used for the single PUT and for starting a multipart upload; the part requests carry no
// metadata.
HeaderList Uploader::MetadataHeaders() const {
  HeaderList headers;
  for (const auto& [name, value] : metadata) headers.emplace_back("x-amz-meta-" + name, value);
  return headers;
}

std::string Uploader::PartURL(int number) const {
  // The id is the store's own text and may hold characters such as "&" or "=", so it is escaped.
  return s3->URL(key) + "?partNumber=" + std::to_string(number) +
         "&uploadId=" + EncodeQueryValue(upload_id_);
}

Result<> Uploader::Upload(const ContextPtr& ctx) {
  if (used_) return Fail("the Uploader has been already used");
  if (s3 == nullptr) {
    return Fail("Uploader.S3 must be a non-empty and properly initialized S3 client instance");
  }
  if (key.empty()) return Fail("Uploader.Key is required");
  if (payload == nullptr) return Fail("Uploader.Payload must be non-nill");
  // The defaults are stored in the members because UploadParts reads them later. With a minimum of
  // 0 the first read would be empty and still count as a full part.
  if (max_concurrency <= 0) max_concurrency = kDefaultMaxConcurrency;
  if (min_part_size == 0) min_part_size = kDefaultMinPartSize;

  auto first = ReadPart(min_part_size);
  if (!first) return Fail(first.error());
  // An empty payload ends up here as a PUT with an empty body. A payload of exactly min_part_size
  // takes the multipart route with one part.
  if (first->size() < min_part_size) return SingleUpload(ctx, std::move(*first));
  return MultipartUpload(ctx, std::move(*first));
}

// Leaves used_ alone, so the uploader can be called again after a single PUT.
Result<> Uploader::SingleUpload(const ContextPtr& ctx, std::string body) {
  http::OutgoingRequest request;
  request.method = "PUT";
  request.url = s3->URL(key);
  request.headers = MetadataHeaders();
  request.body = std::move(body);
  auto answer = s3->SignAndSend(ctx, std::move(request), modifiers);
  if (!answer) return Fail(answer.error());
  return {};
}

Result<std::string> Uploader::InitMultipart(const ContextPtr& ctx) {
  http::OutgoingRequest request;
  request.method = "POST";
  request.url = s3->URL(key) + "?uploads";
  request.headers = MetadataHeaders();
  auto answer = s3->SignAndSend(ctx, std::move(request), modifiers);
  if (!answer) return Fail(answer.error());
  auto document = xml::Parse(answer->body);
  if (!document) return Fail(document.error());
  std::string id = document->ChildText("UploadId");
  // A well-formed answer with another root element is refused too; ChildText gives an empty id
  // when the element is missing.
  if (document->name != "InitiateMultipartUploadResult" || id.empty()) {
    return Fail("the answer names no upload id");
  }
  return id;
}

// Returns the ETag that CompleteMultipart has to list beside the part number. Touches no guarded
// state, so workers call it without holding mu_.
Result<std::string> Uploader::UploadPart(const ContextPtr& ctx, int number, std::string body) {
  http::OutgoingRequest request;
  request.method = "PUT";
  request.url = PartURL(number);
  request.body = std::move(body);
  auto answer = s3->SignAndSend(ctx, std::move(request), modifiers);
  if (!answer) return Fail(answer.error());
  return std::string(answer->headers.Get("ETag"));
}

Result<> Uploader::UploadParts(const ContextPtr& ctx, std::string first_part) {
  std::mutex failure_mu;
  std::optional<Error> failure;  // the first one, guarded by failure_mu
  // A worker may call this while holding mu_, so the lock order is mu_, then failure_mu. Taking
  // mu_ under failure_mu could deadlock.
  const auto fail = [&](Error error) {
    std::lock_guard lock(failure_mu);
    if (!failure) failure = std::move(error);
  };
  const auto failed = [&] {
    std::lock_guard lock(failure_mu);
    return failure.has_value();
  };
  const auto send = [&](int number, std::string body) {
    auto etag = UploadPart(ctx, number, std::move(body));
    if (!etag) return fail(etag.error());
    // Locked only after the request is done, so uploads overlap. Parts land here in order of
    // completion, not of number.
    std::lock_guard lock(mu_);
    parts_.push_back({number, std::move(*etag)});
  };
  // Takes the next part under the lock, so that the stream is read in order; an empty read
  // means the stream ended on a part boundary, and no empty part is sent for it.
  const auto worker = [&] {
    // After a failure no new part is taken, but requests already running finish.
    while (!failed()) {
      int number = 0;
      std::string body;
      {
        std::lock_guard lock(mu_);
        if (payload_ended_) return;
        number = last_part_number_ + 1;
        if (number > kMaxParts) {
          // Set before probing so that waiting workers stop. One byte tells whether the stream
          // ended exactly at the last allowed part or has more to send.
          payload_ended_ = true;
          auto more = ReadPart(1);
          if (!more) return fail(more.error());
          if (more->empty()) return;
          return fail(Error(fmt::format("the payload needs more than {} parts", kMaxParts)));
        }
        const size_t size = PartSize(min_part_size, number);
        auto read = ReadPart(size);
        if (!read) {
          payload_ended_ = true;
          return fail(read.error());
        }
        // A short but non-empty part is still sent as the last one.
        if (read->size() < size) payload_ended_ = true;
        if (read->empty()) return;
        // Advanced only after a non-empty read, so the numbers have no gaps.
        last_part_number_ = number;
        body = std::move(*read);
      }
      send(number, std::move(body));
    }
  };

  {
    std::lock_guard lock(mu_);
    // Upload has already read part 1, so the workers start at 2.
    last_part_number_ = 1;
  }
  // Declared after the lambdas and the failure they refer to, so an early exit joins the threads
  // before those go away.
  std::vector<std::jthread> workers;
  // Starts one thread fewer than the limit, since the calling thread is the last worker: 5 means 4
  // threads.
  for (int i = 1; i < max_concurrency; ++i) workers.emplace_back(worker);
  send(1, std::move(first_part));
  worker();         // this thread takes parts too once its first one is sent
  workers.clear();  // joins
  // No lock is needed once the workers are joined.
  if (failure) return Fail(*failure);
  return {};
}

Result<> Uploader::CompleteMultipart(const ContextPtr& ctx) {
  // The store expects ascending part numbers. The workers are joined by now, so parts_ is used
  // without the lock.
  std::sort(parts_.begin(), parts_.end(),
            [](const Part& a, const Part& b) { return a.number < b.number; });
  std::string body = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CompleteMultipartUpload>";
  for (const Part& part : parts_) {
    // ETags usually include their quotes, which Escape writes as "&quot;".
    body += "<Part><ETag>" + xml::Escape(part.etag) + "</ETag><PartNumber>" +
            std::to_string(part.number) + "</PartNumber></Part>";
  }
  body += "</CompleteMultipartUpload>";
  http::OutgoingRequest request;
  request.method = "POST";
  request.url = s3->URL(key) + "?uploadId=" + EncodeQueryValue(upload_id_);
  request.body = std::move(body);
  auto answer = s3->SignAndSend(ctx, std::move(request), modifiers);
  if (!answer) return Fail(answer.error());
  // A store may answer 200 and report in the body that the completion failed.
  if (auto document = xml::Parse(answer->body); document && document->name == "Error") {
    return Failf("{} {}: {}", answer->status, document->ChildText("Code"),
                 document->ChildText("Message"));
  }
  return {};
}

Result<> Uploader::AbortMultipart(const ContextPtr& ctx) {
  // Set before the request, so the uploader stays refused even if the abort itself fails.
  used_ = true;
  // A canceled upload is still cleaned up.
  const ContextPtr abort_ctx = ctx->Done() ? Context::Background() : ctx;
  http::OutgoingRequest request;
  request.method = "DELETE";
  request.url = s3->URL(key) + "?uploadId=" + EncodeQueryValue(upload_id_);
  auto answer = s3->SignAndSend(abort_ctx, std::move(request), modifiers);
  if (!answer) return Fail(answer.error());
  return {};
}

Result<> Uploader::MultipartUpload(const ContextPtr& ctx, std::string first_part) {
  auto id = InitMultipart(ctx);
  // There is no upload id yet, so nothing to abort, and used_ stays false.
  if (!id) return Fail(id.error().Wrap("multipart init error"));
  upload_id_ = std::move(*id);

  // Must run after upload_id_ is set. If the abort fails as well, both errors are returned, so the
  // original cause is not lost.
  const auto aborted = [&](const Error& cause, std::string_view step) {
    Error error = cause.Wrap(step);
    if (auto abort = AbortMultipart(ctx); !abort) return Error::Join({error, abort.error()});
    return error;
  };
  if (auto sent = UploadParts(ctx, std::move(first_part)); !sent) {
    return Fail(aborted(sent.error(), "multipart upload error"));
  }
  if (auto completed = CompleteMultipart(ctx); !completed) {
    return Fail(aborted(completed.error(), "multipart complete error"));
  }
  used_ = true;
  return {};
}

}  // namespace kd::s3
