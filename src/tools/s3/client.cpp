/*
 * Builds S3 requests, signs them, sends them and turns the answers into plain structs or errors.
 * Object calls set a method and a URL and hand the request to SignAndSend, or to SignAndOpen when
 * the body is to be streamed; both go through Sign first, so nothing may change the request after
 * that. Statuses of 400 and up become a ResponseError. Copy and list answers then pass through
 * Document, which checks the XML root before fields are read. The configuration is the state that
 * the calls share, and they only read it.
 */
#include "tools/s3/client.h"

#include <fmt/format.h>

#include <cctype>
#include <charconv>

#include "tools/http/serve_content.h"
#include "tools/s3/xml.h"
#include "tools/strings/strings.h"
#include "tools/types/datetime.h"

namespace kd::s3 {
namespace {

constexpr std::string_view kMetaPrefix = "x-amz-meta-";

// Never fails: empty or non-numeric text and numbers too large for 64 bits all give 0, because
// from_chars then leaves the value untouched. Parsing stops at the first non-digit, so "12abc"
// gives 12.
int64_t ToInt(std::string_view text) {
  int64_t value = 0;
  std::from_chars(text.data(), text.data() + text.size(), value);
  return value;
}

std::chrono::system_clock::time_point XMLTime(std::string_view text) {
  // The cast brings the parsed time to the system clock's own tick, which is the type the result
  // structs store.
  return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
      types::DateTime::ParseDateTime(text).Time());
}

// The copy source: percent-encoded as a path, with the delimiters that stores read literally
// ("$&+,:;=@") left alone, since some stores decode this header as a whole URI and keep their
// escapes.
std::string EncodeCopySource(std::string_view source) {
  return strings::PercentEncode(source, "/$&+,:;=@-._~");
}

// The ResponseError of an answer with a status of 400 or more.
Error ResponseFailure(int status, std::string body) {
  auto payload = std::make_shared<ResponseError>();
  payload->status = status;
  // The body is moved into the payload before parsing, so the parser and the raw field share the
  // one string; the body parameter must not be used after this.
  payload->raw = std::move(body);
  std::optional<Error> decoding;
  // An empty body, as in the answer to a HEAD request, is not a decoding error: the failure then
  // carries just the status.
  if (!payload->raw.empty()) {
    if (auto document = xml::Parse(payload->raw); !document) {
      decoding = document.error();
    } else {
      payload->code = document->ChildText("Code");
      payload->message = document->ChildText("Message");
      payload->request_id = document->ChildText("RequestId");
      payload->resource = document->ChildText("Resource");
    }
  }
  // Text() is taken only now because it is built from the fields filled above.
  Error error = Error::WithPayload(payload->Text(), payload);
  // A body that is not XML, such as a proxy's HTML page, must not hide the status, so both errors
  // are reported together.
  if (decoding) return Error::Join({error, *decoding});
  return error;
}

// The store's answer as a document whose root must have the name.
Result<xml::Element> Document(const http::IncomingAnswer& answer, std::string_view root) {
  auto document = xml::Parse(answer.body);
  if (!document) return Fail(document.error());
  // A store may answer 200 and still report a failure in the body (a late failed completion).
  if (document->name == "Error") return Fail(ResponseFailure(answer.status, answer.body));
  // Without this check a well-formed but unrelated document would be read as a result with empty
  // fields.
  if (document->name != root) {
    return Failf("unexpected S3 answer: <{}> instead of <{}>", document->name, root);
  }
  return document;
}

}  // namespace

std::string ResponseError::Text() const {
  std::string out = fmt::format("{} {}", status, code.empty() ? "S3ResponseError" : code);
  if (!message.empty()) out += ": " + message;
  if (!raw.empty()) out += "\n(RAW: " + raw + ")";
  return out;
}

boost::json::object ResponseError::ToJSON() const {
  return {{"code", code},
          {"message", message},
          {"requestId", request_id},
          {"resource", resource},
          {"status", status}};
}

const ResponseError* AsResponseError(const Error& error) { return error.As<ResponseError>(); }

HeadObjectResponse HeadFromHeaders(const http::Headers& headers) {
  HeadObjectResponse head;
  for (const auto& field : headers.Fields()) {
    // The strict size comparison skips a header named just "x-amz-meta-", which would give an
    // empty key. "X-Amz-Meta-Color: red" is stored as "color" with the value "red"; if a name
    // repeats, the last value wins.
    if (field.name.size() > kMetaPrefix.size() &&
        strings::HasPrefixFoldASCII(field.name, kMetaPrefix)) {
      head.metadata[strings::ToLowerASCII(
          std::string_view(field.name).substr(kMetaPrefix.size()))] = field.value;
    }
  }
  // A date that does not parse leaves last_modified at the clock's epoch.
  if (auto modified = http::ParseHTTPDate(headers.Get("Last-Modified"))) {
    head.last_modified = *modified;
  }
  head.cache_control = headers.Get("Cache-Control");
  head.content_disposition = headers.Get("Content-Disposition");
  head.content_encoding = headers.Get("Content-Encoding");
  head.content_language = headers.Get("Content-Language");
  head.content_type = headers.Get("Content-Type");
  head.content_range = headers.Get("Content-Range");
  head.etag = headers.Get("ETag");
  // Zero can also mean that the length was missing or unreadable. For a range request this is the
  // length of the part, while content_range tells the full size.
  head.content_length = ToInt(headers.Get("Content-Length"));
  return head;
}

Client::Client(Config config) : config_(std::move(config)) {}

std::string Client::URL(std::string_view path) const {
  std::string_view endpoint = config_.endpoint;
  while (endpoint.ends_with('/')) endpoint.remove_suffix(1);
  std::string_view scheme = "https";
  if (endpoint.starts_with("https://")) {
    endpoint.remove_prefix(8);
  } else if (endpoint.starts_with("http://")) {
    endpoint.remove_prefix(7);
    scheme = "http";
  }
  while (path.starts_with('/')) path.remove_prefix(1);
  // Leading slashes are gone by now, so the join below puts exactly one slash before the path. An
  // empty path leaves the URL ending in "/", ready for a query.
  const std::string encoded = EncodePath(path);
  if (config_.use_path_style) {
    return fmt::format("{}://{}/{}/{}", scheme, endpoint, config_.bucket, encoded);
  }
  return fmt::format("{}://{}.{}/{}", scheme, config_.bucket, endpoint, encoded);
}

// Method and URL must be final before this call, since the signature covers them. When signing
// fails the request has already lost its headers and must not be sent.
Result<> Client::Sign(http::OutgoingRequest& request, const Modifiers& modifiers) const {
  HeaderList headers = std::move(request.headers);
  // Modifiers run before signing so that the signer sees the headers they add; they run in list
  // order, each seeing the changes of those before it.
  for (const auto& modify : modifiers) modify(headers);
  // The namespace is needed: a bare Sign would find this member function instead of the signer.
  auto signed_ok = s3::Sign({config_.access_key, config_.secret_key, config_.region},
                            request.method, request.url, headers);
  if (!signed_ok) return signed_ok;
  request.headers = std::move(headers);
  // A store answers in place; a redirect would need signing again.
  request.max_redirects = 0;
  request.max_body_bytes = kMaxDocumentBytes;
  return {};
}

Result<http::IncomingAnswer> Client::SignAndSend(const ContextPtr& ctx,
                                                 http::OutgoingRequest request,
                                                 const Modifiers& modifiers) const {
  if (auto signed_ok = Sign(request, modifiers); !signed_ok) return Fail(signed_ok.error());
  auto answer = http::Send(ctx, request);
  if (!answer) return Fail(answer.error());
  // A 304 brought about by a conditional header from a modifier is below the limit and comes back
  // as an answer.
  if (answer->status >= 400) return Fail(ResponseFailure(answer->status, std::move(answer->body)));
  return answer;
}

Result<std::unique_ptr<http::IncomingStream>> Client::SignAndOpen(
    const ContextPtr& ctx, http::OutgoingRequest request, const Modifiers& modifiers) const {
  if (auto signed_ok = Sign(request, modifiers); !signed_ok) return Fail(signed_ok.error());
  auto stream = http::Open(ctx, request);
  if (!stream) return Fail(stream.error());
  // The status is known before the body is read, so a failure is caught here and its body read
  // whole; the caller gets a stream only for a status below 400.
  if ((*stream)->status() >= 400) {
    auto body = (*stream)->ReadAll(kMaxDocumentBytes);
    // If reading the error body fails, an empty one is passed on, which keeps the status and skips
    // the XML parsing; the read error is joined below.
    Error failure = ResponseFailure((*stream)->status(), body ? std::move(*body) : std::string());
    if (!body) return Fail(Error::Join({failure, body.error()}));
    return Fail(failure);
  }
  return stream;
}

Result<GetObjectResponse> Client::GetObject(const ContextPtr& ctx, std::string_view key,
                                            const Modifiers& modifiers) const {
  http::OutgoingRequest request;
  request.method = "GET";
  request.url = URL(key);
  auto stream = SignAndOpen(ctx, std::move(request), modifiers);
  if (!stream) return Fail(stream.error());
  GetObjectResponse response;
  // The head must be taken before the stream is moved into the response on the next line. From
  // then on the caller owns the stream and reads the body from it.
  response.head = HeadFromHeaders((*stream)->headers());
  response.body = std::move(*stream);
  return response;
}

Result<HeadObjectResponse> Client::HeadObject(const ContextPtr& ctx, std::string_view key,
                                              const Modifiers& modifiers) const {
  http::OutgoingRequest request;
  request.method = "HEAD";
  request.url = URL(key);
  auto answer = SignAndSend(ctx, std::move(request), modifiers);
  if (!answer) return Fail(answer.error());
  // The headers are the whole result, as a HEAD answer has no body. For the same reason a missing
  // object is reported as "404 S3ResponseError", without the store's own code.
  return HeadFromHeaders(answer->headers);
}

Result<CopyObjectResult> Client::CopyObject(const ContextPtr& ctx, std::string_view src_key,
                                            std::string_view dst_key,
                                            const Modifiers& modifiers) const {
  while (src_key.starts_with('/')) src_key.remove_prefix(1);
  http::OutgoingRequest request;
  request.method = "PUT";
  request.url = URL(dst_key);
  // The store copies the data itself: the PUT has no body and names its source as "bucket/key" in
  // this header. Source and destination are both in the configured bucket.
  request.headers = {
      {"x-amz-copy-source", EncodeCopySource(config_.bucket + "/" + std::string(src_key))}};
  auto answer = SignAndSend(ctx, std::move(request), modifiers);
  if (!answer) return Fail(answer.error());
  // A status of 200 is not yet a success here; Document also turns an error document sent with
  // that status into a failure.
  auto document = Document(*answer, "CopyObjectResult");
  if (!document) return Fail(document.error());
  CopyObjectResult result;
  result.etag = document->ChildText("ETag");
  result.last_modified = XMLTime(document->ChildText("LastModified"));
  result.checksum_type = document->ChildText("ChecksumType");
  result.checksum_crc32 = document->ChildText("ChecksumCRC32");
  result.checksum_crc32c = document->ChildText("ChecksumCRC32C");
  result.checksum_crc64nvme = document->ChildText("ChecksumCRC64NVME");
  result.checksum_sha1 = document->ChildText("ChecksumSHA1");
  result.checksum_sha256 = document->ChildText("ChecksumSHA256");
  return result;
}

Result<> Client::DeleteObject(const ContextPtr& ctx, std::string_view key,
                              const Modifiers& modifiers) const {
  http::OutgoingRequest request;
  request.method = "DELETE";
  request.url = URL(key);
  auto answer = SignAndSend(ctx, std::move(request), modifiers);
  // The answer's content is not looked at. In the S3 API, deleting a key that does not exist
  // succeeds too.
  if (!answer) return Fail(answer.error());
  return {};
}

// Fetches one page. To read on, call again with next_continuation_token as the continuation_token
// for as long as is_truncated is set.
Result<ListBucketResult> Client::ListObjects(const ContextPtr& ctx, const ListParams& params,
                                             const Modifiers& modifiers) const {
  // The signer sorts the query; the order here is only for reading.
  std::vector<std::pair<std::string_view, std::string>> query = {{"list-type", "2"}};
  // Unset parameters are left out rather than sent empty, so the store applies its own defaults.
  if (!params.continuation_token.empty())
    query.emplace_back("continuation-token", params.continuation_token);
  if (!params.delimiter.empty()) query.emplace_back("delimiter", params.delimiter);
  if (!params.prefix.empty()) query.emplace_back("prefix", params.prefix);
  if (!params.encoding_type.empty()) query.emplace_back("encoding-type", params.encoding_type);
  if (params.fetch_owner) query.emplace_back("fetch-owner", "true");
  if (params.max_keys > 0) query.emplace_back("max-keys", std::to_string(params.max_keys));
  if (!params.start_after.empty()) query.emplace_back("start-after", params.start_after);
  std::string url = URL("");
  char separator = '?';
  // Names are literals that need no escaping; values are encoded. A prefix "img" with max_keys 10
  // gives "?list-type=2&prefix=img&max-keys=10".
  for (const auto& [name, value] : query) {
    url += separator;
    url += name;
    url += '=';
    url += EncodeQueryValue(value);
    separator = '&';
  }

  http::OutgoingRequest request;
  request.method = "GET";
  request.url = std::move(url);
  auto answer = SignAndSend(ctx, std::move(request), modifiers);
  if (!answer) return Fail(answer.error());
  auto document = Document(*answer, "ListBucketResult");
  if (!document) return Fail(document.error());

  ListBucketResult result;
  result.encoding_type = document->ChildText("EncodingType");
  result.name = document->ChildText("Name");
  result.prefix = document->ChildText("Prefix");
  result.delimiter = document->ChildText("Delimiter");
  result.continuation_token = document->ChildText("ContinuationToken");
  result.next_continuation_token = document->ChildText("NextContinuationToken");
  result.start_after = document->ChildText("StartAfter");
  result.key_count = static_cast<int>(ToInt(document->ChildText("KeyCount")));
  result.max_keys = static_cast<int>(ToInt(document->ChildText("MaxKeys")));
  // Only the exact text "true" counts; a missing element reads as the last page.
  result.is_truncated = document->ChildText("IsTruncated") == "true";
  // Keys that share a part up to the delimiter are grouped. With the delimiter "/", the keys
  // "a/1", "a/2" and "b" give the common prefix "a/" and the single object "b".
  for (const xml::Element* common : document->Children("CommonPrefixes")) {
    result.common_prefixes.push_back(common->ChildText("Prefix"));
  }
  for (const xml::Element* item : document->Children("Contents")) {
    ListedObject object;
    // The owner is optional, and listings of this type carry it only when fetch_owner asked for
    // it; its fields stay empty otherwise.
    if (const xml::Element* owner = item->Child("Owner")) {
      object.owner_display_name = owner->ChildText("DisplayName");
      object.owner_id = owner->ChildText("ID");
    }
    object.checksum_algorithm = item->ChildText("ChecksumAlgorithm");
    object.etag = item->ChildText("ETag");
    // The key is kept as the store sent it. When encoding_type asked for URL encoding, the caller
    // has to decode it before passing it to GetObject, or it would be encoded twice.
    object.key = item->ChildText("Key");
    object.storage_class = item->ChildText("StorageClass");
    object.last_modified = XMLTime(item->ChildText("LastModified"));
    if (const xml::Element* restore = item->Child("RestoreStatus")) {
      object.restore_expiry_date = restore->ChildText("RestoreExpiryDate");
      object.is_restore_in_progress = restore->ChildText("IsRestoreInProgress") == "true";
    }
    object.size = ToInt(item->ChildText("Size"));
    result.contents.push_back(std::move(object));
  }
  return result;
}

}  // namespace kd::s3
