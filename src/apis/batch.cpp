/*
 * Takes a list of record requests out of one HTTP body and runs them inside a single database
 * transaction. BatchTransaction bounds and parses the body, attaches uploaded files to their
 * sub-requests, validates the list and triggers the batch hook, whose final handler hands the list
 * to BatchProcessor. The processor recurses: each sub-request's finalizer starts the next one, and
 * the answers are collected while the calls unwind. RunInternalRequest turns one sub-request into
 * a synthetic HTTP request, picks the record handler by regular expression and captures its answer
 * in memory. The size limit must be set before the body is bound, and validation must pass before
 * the hook runs.
 */
#include "apis/batch.h"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <chrono>
#include <optional>

#include "apis/middlewares.h"
#include "apis/record_crud.h"
#include "apis/record_helpers.h"
#include "core/records/record_queries.h"
#include "core/settings/settings.h"
#include "tools/http/multipart.h"
#include "tools/router/api_error.h"
#include "tools/router/rereadable_body.h"
#include "tools/router/response_writer.h"
#include "tools/security/random.h"
#include "tools/strings/strings.h"
#include "tools/validation/validation.h"

namespace kd::apis {

namespace {

namespace json = boost::json;
using core::InternalRequest;

// 128 << 20 is 134217728 bytes, or 128 MiB; it applies when the configured size is zero or
// negative.
constexpr int64_t kDefaultBatchMaxBodySize = 128 << 20;
constexpr int kDefaultBatchTimeoutSeconds = 3;
constexpr size_t kMaxURLLength = 2000;
constexpr std::array<std::string_view, 5> kMethods = {"GET", "POST", "PUT", "PATCH", "DELETE"};
constexpr char kBatchInfoContext[] = "batch";

// Header fields a sub-request may not set: the ones that say who the client is or how the
// connection runs belong to the batch's own request.
constexpr std::array<std::string_view, 19> kReservedHeaders = {"authorization",
                                                               "host",
                                                               "content-length",
                                                               "content-type",
                                                               "connection",
                                                               "keep-alive",
                                                               "proxy-connection",
                                                               "proxy-authorization",
                                                               "proxy-authenticate",
                                                               "te",
                                                               "trailer",
                                                               "transfer-encoding",
                                                               "upgrade",
                                                               "forwarded",
                                                               "x-forwarded-for",
                                                               "x-real-ip",
                                                               "cf-connecting-ip",
                                                               "fly-client-ip",
                                                               "true-client-ip"};

enum class Action { kCreate, kUpdate, kDelete, kUpsert };

struct Pattern {
  Action action;
  // An RE2 object can be neither copied nor moved, so the pointer is what lets a Pattern live in a
  // vector.
  std::unique_ptr<RE2> re;
};

// Compiles the expressions once, on first use; initialization of a function-local static is
// thread-safe, and the list is read-only afterwards. Each expression covers method, space and URL
// from start to end, and the classes that exclude "/" and "?" keep a name or id from running into
// the next path part or the query. "PATCH /api/collections/posts/records/abc?expand=x" gives
// collection "posts" and id "abc".
const std::vector<Pattern>& Patterns() {
  static const std::vector<Pattern> patterns = [] {
    std::vector<Pattern> p;
    auto add = [&](Action a, const char* re) { p.push_back({a, std::make_unique<RE2>(re)}); };
    add(Action::kCreate, R"(^POST /api/collections/(?P<collection>[^\/\?]+)/records(\?.*)?$)");
    add(Action::kUpdate,
        R"(^PATCH /api/collections/(?P<collection>[^\/\?]+)/records/(?P<id>[^\/\?]+)(\?.*)?$)");
    add(Action::kDelete,
        R"(^DELETE /api/collections/(?P<collection>[^\/\?]+)/records/(?P<id>[^\/\?]+)(\?.*)?$)");
    // An upsert has no id in its path, since the id comes from the body. Its query is a named
    // group because RunInternalRequest has to rebuild the URL around it.
    add(Action::kUpsert,
        R"(^PUT /api/collections/(?P<collection>[^\/\?]+)/records(?P<query>\?.*)?$)");
    return p;
  }();
  return patterns;
}

struct MatchedAction {
  Action action;
  std::map<std::string, std::string> values;  // the named groups
};

// Tries the patterns in order and returns the first match with its named groups. The line must
// hold the method in upper case, because the expressions are case-sensitive. No match gives
// nullopt.
std::optional<MatchedAction> FindAction(const std::string& line) {
  for (const Pattern& p : Patterns()) {
    const int groups = p.re->NumberOfCapturingGroups();
    // Slot 0 receives the whole match, so the capturing groups need one slot more than their
    // count.
    std::vector<re2::StringPiece> found(groups + 1);
    if (!p.re->Match(line, 0, line.size(), RE2::UNANCHORED, found.data(), groups + 1)) continue;
    MatchedAction m{p.action, {}};
    for (const auto& [name, index] : p.re->NamedCapturingGroups()) {
      // An optional group that took no part in the match has null data and is stored as an empty
      // string: a PUT without "?" leaves "query" empty.
      m.values[name] = found[index].data() ? std::string(found[index]) : std::string();
    }
    return m;
  }
  return std::nullopt;
}

// Compares without regard to case; the fixed list is already lower case, so only the name needs
// folding. The configured proxy headers count as reserved too, so a sub-request keeps the values
// that came with the batch for them.
bool IsReservedHeader(std::string_view name, const core::Settings& settings) {
  const std::string lower = strings::ToLowerASCII(name);
  if (std::ranges::find(kReservedHeaders, lower) != kReservedHeaders.end()) return true;
  for (const auto& trusted : settings.TrustedProxy.Headers) {
    if (strings::ToLowerASCII(trusted) == lower) return true;
  }
  return false;
}

// An in-memory answer of one sub-request.
class Recorder final : public http::ResponseWriter {
 public:
  http::Headers& Header() override { return header_; }
  void WriteHeader(int status) override {
    // The first status wins; a later call changes nothing. Zero means that no status has been set
    // yet.
    if (status_ == 0) status_ = status;
  }
  Result<> Write(std::string_view data) override {
    // Writing a body without a status settles it at 200, so a WriteHeader call that comes
    // afterwards is ignored.
    if (status_ == 0) status_ = 200;
    body_.append(data);
    return {};
  }
  Result<> Flush() override { return {}; }

  // A handler that wrote nothing at all also counts as 200.
  int status() const { return status_ == 0 ? 200 : status_; }
  const std::string& body() const { return body_; }

 private:
  http::Headers header_;
  int status_ = 0;
  std::string body_;
};

// A form name or file name inside a quoted header parameter.
std::string QuoteSafe(std::string_view text) {
  std::string out;
  for (char c : text) {
    // A quote becomes %22 and line breaks are dropped, so the text cannot end the quoted parameter
    // or its header line early: a"b turns into a%22b.
    if (c == '"') {
      out += "%22";
    } else if (c != '\r' && c != '\n') {
      out += c;
    }
  }
  return out;
}

// The body the record handlers read: JSON, or multipart with the JSON under "@jsonPayload" and
// the files as file parts when there are files.
Result<std::pair<std::string, std::string>> EncodeBody(const InternalRequest& request) {
  // Returns the content type first and the body second. The caller has to use both together, since
  // the multipart type names the boundary that the body was built with.
  const std::string payload = json::serialize(request.Body);
  if (request.Files.empty()) return std::make_pair(std::string("application/json"), payload);
  // The random part makes it very unlikely that a file's content contains the boundary, which
  // would split the part in two.
  const std::string boundary = "kdbatch" + security::PseudorandomString(24);
  std::string out;
  out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"@jsonPayload\"\r\n\r\n";
  out += payload + "\r\n";
  for (const auto& [key, files] : request.Files) {
    // Several files under one key become several parts with the same name, in their stored order.
    for (const auto& file : files) {
      auto reader = file->Open();
      if (!reader) return Fail(reader.error());
      auto content = http::ReadAll(**reader, static_cast<size_t>(file->size) + 1);
      if (!content) return Fail(content.error());
      std::string type(file->header.Get("Content-Type"));
      if (type.empty()) type = "application/octet-stream";
      out += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + QuoteSafe(key) +
             "\"; filename=\"" + QuoteSafe(file->filename) + "\"\r\nContent-Type: " + type +
             "\r\n\r\n";
      out += *content + "\r\n";
    }
  }
  // The two trailing dashes mark the end of the multipart body; without them a parser would keep
  // waiting for another part.
  out += "--" + boundary + "--\r\n";
  return std::make_pair("multipart/form-data; boundary=" + boundary, std::move(out));
}

// Never fails: an empty answer becomes null, and text that does not parse as JSON is kept as a
// JSON string.
json::value RawJSON(const std::string& text) {
  if (text.empty()) return nullptr;
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec) return json::value(text);
  return v;
}

}  // namespace

Result<InternalResponse> RunInternalRequest(core::RequestEvent& base, const core::App& tx_app,
                                          const InternalRequest& in,
                                          std::string_view info_context, ContextPtr ctx,
                                          RecordFinalizer finalizer) {
  // Upper-casing lets a client send "post" and still match the case-sensitive patterns.
  std::string method = strings::ToUpperASCII(in.Method);
  std::string url = in.URL;
  auto matched = FindAction(method + " " + url);
  if (!matched) return Fail("unknown batch request action");

  RecordAction action;
  std::map<std::string, std::string> path_values{{"collection", matched->values["collection"]}};
  switch (matched->action) {
    case Action::kCreate:
      // The finalizer is moved in exactly one branch, so the chosen handler is its sole owner.
      action = RecordCreate(std::move(finalizer));
      break;
    case Action::kUpdate:
      action = RecordUpdate(std::move(finalizer));
      path_values["id"] = matched->values["id"];
      break;
    case Action::kDelete:
      action = RecordDelete(std::move(finalizer));
      path_values["id"] = matched->values["id"];
      break;
    // Decides between update and create by looking up the body's id. A missing, empty or non-text
    // id, or a lookup that yields no record, means create. If "x1" exists in posts, "PUT
    // /api/collections/posts/records?expand=a" becomes "PATCH
    // /api/collections/posts/records/x1?expand=a"; otherwise it becomes a POST to the same path,
    // with the query kept.
    case Action::kUpsert: {
      const std::string& collection = matched->values["collection"];
      const std::string& query = matched->values["query"];
      std::string id;
      if (auto it = in.Body.find("id"); it != in.Body.end() && it->value().is_string()) {
        id = std::string(it->value().as_string());
      }
      // The lookup goes through the transaction's app, so that a record saved by an earlier
      // sub-request of the same batch is found.
      if (!id.empty() && tx_app.FindRecordById(collection, id)) {
        method = "PATCH";
        url = "/api/collections/" + collection + "/records/" + id + query;
        action = RecordUpdate(std::move(finalizer));
        path_values["id"] = id;
      } else {
        method = "POST";
        url = "/api/collections/" + collection + "/records" + query;
        action = RecordCreate(std::move(finalizer));
      }
      break;
    }
  }

  auto encoded = EncodeBody(in);
  if (!encoded) return Fail(encoded.error());
  const http::Request& outer = *base.Request;
  http::Request r;
  r.method = method;
  r.target = url;
  const size_t q = url.find('?');
  // Without a "?" q is npos, and substr then yields the whole URL as the path.
  r.path = url.substr(0, q);
  if (q != std::string::npos) r.raw_query = url.substr(q + 1);
  r.version = outer.version;
  r.header = outer.header;
  r.remote_addr = outer.remote_addr;
  r.tls = outer.tls;
  r.context = ctx;
  const auto settings = tx_app.Settings();
  // Starts from the batch's own headers, and the sub-request's values replace them unless the name
  // is reserved.
  for (const auto& [name, value] : in.Headers) {
    if (!IsReservedHeader(name, *settings)) r.header.Set(name, value);
  }
  // The inherited length and type describe the whole batch body, so both must give way to those of
  // the re-encoded one.
  r.header.Del("Content-Length");
  r.header.Set("Content-Type", encoded->first);
  // The size has to be read before the next statement moves the string away.
  r.content_length = static_cast<int64_t>(encoded->second.size());
  r.body = std::make_unique<router::RereadableBody>(
      std::make_unique<http::StringBody>(std::move(encoded->second)));
  for (auto& [name, value] : path_values) r.SetPathValue(name, value);

  Recorder recorder;
  router::ResponseWriter writer(recorder);
  // Building the event on tx_app is what puts the handler's database work inside the transaction.
  core::RequestEvent event(tx_app);
  event.auth = base.auth;
  event.SetAll(base.GetAll());
  // Must follow SetAll, or a value copied from the base store could replace the info context given
  // here.
  event.Set(core::kRequestInfoContextKey, std::string(info_context));
  // The request, writer and recorder are locals of this call, so nothing may keep these pointers
  // once the action has returned.
  event.Request = &r;
  event.Response = &writer;
  // In a batch the finalizer starts the next sub-request, so this call returns only after all the
  // later ones have finished or failed.
  if (auto done = action(event); !done) return Fail(done.error());

  return InternalResponse{recorder.status(), RawJSON(recorder.body())};
}


namespace {

// Serves one Process call: results_ and failed_ are not reset between runs. It keeps references to
// the event and the list, so both must outlive it.
class BatchProcessor {
 public:
  BatchProcessor(core::RequestEvent& base,
                 const std::vector<std::shared_ptr<InternalRequest>>& batch)
      : base_(base), batch_(batch) {}

  // The sub-responses in request order, or the failure as the answer's error.
  Result<json::array> Process(std::chrono::seconds timeout) {
    // Derived from the request's own context, so the client's departure and the timeout both end
    // it.
    ctx_ = Context::WithTimeout(base_.Request->ContextOrBackground(), timeout);
    auto tx = base_.app.RunInTransaction([&](const core::App& tx_app) -> Result<> {
      auto r = Run(tx_app, 0);
      // The first of the end of the work and the end of the wait decides.
      if (auto stop = StopError(); stop) return Fail(*stop);
      return r;
    });
    if (tx) {
      // Results are pushed as the calls unwind: three sub-requests arrive as 2, 1, 0 and are
      // turned back to 0, 1, 2.
      std::reverse(results_.begin(), results_.end());
      return std::move(results_);
    }
    // The stop reason goes first because a stop noticed before sub-request i travels out through
    // the handler of i-1, which may then be recorded in failed_ though it did nothing wrong. An
    // empty failed_ means the transaction failed outside any sub-request, so there is no index to
    // report.
    if (auto stop = StopError(); stop || !failed_) {
      return Fail(
          router::NewBadRequestError("Batch transaction failed.", stop ? *stop : tx.error()));
    }
    return Fail(FailureReport(failed_->first, failed_->second));
  }

 private:
  // Returns nullopt while the context is still alive. If the request's own context has ended too,
  // the client side stopped the batch; otherwise only the derived deadline can have passed.
  std::optional<Error> StopError() const {
    if (ctx_->Err()) return std::nullopt;
    if (base_.Request->context && !base_.Request->context->Err()) {
      return Error("batch request interrupted");
    }
    return Error("batch transaction timeout");
  }

  // Answers 400 whatever the sub-request's own status was; that error is nested under its
  // position. A failure of the third one appears as requests → "2" → response.
  static Error FailureReport(size_t index, const Error& error) {
    const router::ApiError api = router::ToApiError(error);
    json::object item;
    item["code"] = "batch_request_failed";
    item["message"] = "Batch request failed.";
    item["response"] = json::parse(api.ToJSON());
    json::object positions;
    positions[std::to_string(index)] = std::move(item);
    auto payload = std::make_shared<router::ApiError>();
    payload->Status = 400;
    payload->Message = "Batch transaction failed.";
    payload->Data["requests"] = std::move(positions);
    payload->Raw = error;
    return Error::WithPayload(payload->Message, payload, error);
  }

  Result<> Run(const core::App& tx_app, size_t i) {
    // Running past the last sub-request ends the recursion with success, and the calls then
    // unwind.
    if (i >= batch_.size()) return {};
    if (auto stop = StopError(); stop) return Fail(*stop);
    // Sub-request i+1 runs inside the handler of i, so its failure comes back as a finalizer error
    // of i. The nesting is as deep as the list is long, so MaxRequests also bounds the stack use.
    auto result = RunOne(tx_app, i, [this, &tx_app, i](const std::shared_ptr<core::Record>&) {
      return Run(tx_app, i + 1);
    });
    if (!result) {
      // The innermost failure returns first.
      if (!failed_) failed_ = std::make_pair(i, result.error());
      return Fail(result.error());
    }
    results_.push_back(std::move(*result));
    return {};
  }

  Result<json::object> RunOne(const core::App& tx_app, size_t i, RecordFinalizer finalizer) {
    auto answer = RunInternalRequest(base_, tx_app, *batch_[i], kBatchInfoContext, ctx_,
                                     std::move(finalizer));
    if (!answer) return Fail(answer.error());
    json::object result;
    result["body"] = std::move(answer->Body);
    result["status"] = answer->Status;
    return result;
  }

  core::RequestEvent& base_;
  const std::vector<std::shared_ptr<InternalRequest>>& batch_;
  ContextPtr ctx_;
  json::array results_;  // last-first while the nested calls return
  std::optional<std::pair<size_t, Error>> failed_;
};

Error ReadFailure(const Error& cause) {
  return FirstApiError(
      {cause, router::NewBadRequestError("Failed to read the submitted batch data.", cause)});
}

// The "requests" list of the bound body; a value of the wrong type cannot be read.
Result<std::vector<std::shared_ptr<InternalRequest>>> ReadRequests(const json::object& body) {
  std::vector<std::shared_ptr<InternalRequest>> out;
  auto it = body.find("requests");
  // A missing or null list is not a read error; it comes back empty and Validate reports it as
  // required.
  if (it == body.end() || it->value().is_null()) return out;
  if (!it->value().is_array()) return Fail("requests: not a list");
  for (const json::value& item : it->value().as_array()) {
    if (!item.is_object()) return Fail("requests: an item is not an object");
    auto request = std::make_shared<InternalRequest>();
    const json::object& o = item.as_object();
    // A missing or null key leaves the target empty, which Validate reports later; a value of
    // another type fails at once.
    auto text = [&](std::string_view key, std::string& dst) -> Result<> {
      auto f = o.find(key);
      if (f == o.end() || f->value().is_null()) return {};
      if (!f->value().is_string()) return Fail(fmt::format("requests: {} is not a text", key));
      dst = std::string(f->value().as_string());
      return {};
    };
    if (auto r = text("method", request->Method); !r) return Fail(r.error());
    if (auto r = text("url", request->URL); !r) return Fail(r.error());
    if (auto f = o.find("body"); f != o.end() && !f->value().is_null()) {
      if (!f->value().is_object()) return Fail("requests: body is not an object");
      request->Body = f->value().as_object();
    }
    if (auto f = o.find("headers"); f != o.end() && !f->value().is_null()) {
      if (!f->value().is_object()) return Fail("requests: headers is not an object");
      for (const auto& [name, value] : f->value().as_object()) {
        if (!value.is_string()) return Fail("requests: a header value is not a text");
        request->Headers[std::string(name)] = std::string(value.as_string());
      }
    }
    // Nothing is skipped, so an index in this list equals the client's position, which file keys
    // and error reports rely on.
    out.push_back(std::move(request));
  }
  return out;
}

// "requests.N.key" and "requests[N].key": the sub-request N and the key in its body.
std::optional<std::pair<size_t, std::string>> SplitFileKey(std::string_view key) {
  // "requests.2.avatar" and "requests[2].avatar" both give 2 and "avatar". Both prefixes are nine
  // characters long, so the digits start at the same offset and only the closing text differs.
  size_t index = 0;
  size_t pos = 0;
  std::string_view close;
  if (key.starts_with("requests.")) {
    pos = 9;
    close = ".";
  } else if (key.starts_with("requests[")) {
    pos = 9;
    close = "].";
  } else {
    return std::nullopt;
  }
  const size_t digits_start = pos;
  while (pos < key.size() && key[pos] >= '0' && key[pos] <= '9') {
    index = index * 10 + static_cast<size_t>(key[pos] - '0');
    // Checked after each digit, so a long run of digits is refused long before the index could
    // overflow.
    if (index > (1u << 20)) return std::nullopt;
    ++pos;
  }
  if (pos == digits_start || key.substr(pos, close.size()) != close) return std::nullopt;
  pos += close.size();
  // A key that ends right after the index, such as "requests.2.", names no field.
  if (pos >= key.size()) return std::nullopt;
  return std::make_pair(index, std::string(key.substr(pos)));
}

// Collects the problems of all sub-requests instead of stopping at the first, keyed by position
// and then by field. Only the method's name and the URL's presence and length are checked here;
// whether the two name a record action is decided when the sub-request runs. The caller ensures
// that max is positive, which the cast to size_t needs.
Result<> Validate(const std::vector<std::shared_ptr<InternalRequest>>& requests, int max) {
  validation::Errors errors;
  if (requests.empty()) {
    errors.entries["requests"] = validation::Required();
  } else if (requests.size() > static_cast<size_t>(max)) {
    errors.entries["requests"] = validation::LengthTooLong(max);
  } else {
    auto items = std::make_shared<validation::Errors>();
    for (size_t i = 0; i < requests.size(); ++i) {
      const InternalRequest& r = *requests[i];
      auto fields = std::make_shared<validation::Errors>();
      if (r.Method.empty()) {
        fields->entries["method"] = validation::Required();
      } else if (std::ranges::find(kMethods, strings::ToUpperASCII(r.Method)) == kMethods.end()) {
        fields->entries["method"] = validation::InInvalid();
      }
      if (r.URL.empty()) {
        fields->entries["url"] = validation::Required();
      } else if (r.URL.size() > kMaxURLLength) {
        fields->entries["url"] = validation::LengthTooLong(kMaxURLLength);
      }
      if (!fields->Empty()) items->entries[std::to_string(i)] = fields;
    }
    if (!items->Empty()) errors.entries["requests"] = items;
  }
  if (errors.Empty()) return {};
  return Fail(errors.ToError());
}

}  // namespace

Result<> BatchTransaction(core::RequestEvent& e) {
  // A copy, so the limits checked here and the timeout used in the final handler come from the
  // same settings.
  const core::BatchConfig config = e.app.Settings()->Batch;
  if (!config.Enabled || config.MaxRequests <= 0) {
    return Fail(e.ForbiddenError("Batch requests are not allowed."));
  }
  const int64_t limit = config.MaxBodySize > 0 ? config.MaxBodySize : kDefaultBatchMaxBodySize;
  // Has to come before BindBody, which reads the body.
  if (auto r = LimitRequestBody(*e.Request, limit); !r) return r;

  json::object body;
  if (auto r = e.BindBody(body); !r) return Fail(ReadFailure(r.error()));
  auto requests = ReadRequests(body);
  if (!requests) return Fail(ReadFailure(requests.error()));

  // A prefix test, because the header value also carries the boundary parameter.
  if (strings::HasPrefixFoldASCII(e.Request->header.Get("Content-Type"), "multipart/form-data")) {
    auto keys = e.UploadedFileKeys();
    if (!keys) {
      return Fail(
          e.BadRequestError("Failed to read the submitted batch files data.", keys.error()));
    }
    for (const std::string& key : *keys) {
      auto split = SplitFileKey(key);
      // Files whose key names no sub-request of the list are ignored rather than refused.
      if (!split || split->first >= requests->size()) continue;
      auto files = e.FindUploadedFiles(key);
      if (!files) {
        return Fail(
            e.BadRequestError("Failed to read the submitted batch files data.", files.error()));
      }
      // Appending matters because both key spellings can name the same field: "requests.0.doc" and
      // "requests[0].doc" end up in one list.
      auto& dst = (*requests)[split->first]->Files[split->second];
      dst.insert(dst.end(), files->begin(), files->end());
    }
  }

  if (auto r = Validate(*requests, config.MaxRequests); !r) {
    return Fail(e.BadRequestError("Invalid batch request data.", r.error()));
  }

  core::BatchRequestEvent event(e.app);
  event.ShareRequestOf(e);
  event.batch = std::move(*requests);
  // The final handler runs ev.batch as the hooks leave it. The 200 answer is written only after
  // Process has returned, so a failed transaction never follows a success response.
  return e.app.OnBatchRequest().Trigger(event, [&](core::BatchRequestEvent& ev) -> Result<> {
    const int seconds = config.Timeout > 0 ? config.Timeout : kDefaultBatchTimeoutSeconds;
    BatchProcessor processor(ev, ev.batch);
    auto results = processor.Process(std::chrono::seconds(seconds));
    if (!results) return Fail(results.error());
    return ev.JSON(200, *results);
  });
}

}  // namespace kd::apis
