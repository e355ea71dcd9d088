// Model: the persistence contract of every stored object, and the optional capabilities that the
// operations of the database layer look for (each is an interface tested with dynamic_cast).
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "dbx/params.h"
#include "tools/context/context.h"
#include "tools/errors/error.h"

namespace kd::core {

class App;
class Record;

class Model {
 public:
  virtual ~Model() = default;
  virtual std::string TableName() const = 0;
  virtual std::string PK() const = 0;
  // The id under which the model was last stored; empty when never stored.
  virtual std::string LastSavedPK() const = 0;
  virtual bool IsNew() const = 0;
  virtual void MarkAsNew() = 0;
  virtual void MarkAsNotNew() = 0;
};

// Runs before the validate hooks; its error is returned at once, without hooks.
class PreValidator {
 public:
  virtual ~PreValidator() = default;
  virtual Result<> PreValidate(const ContextPtr& ctx, const App& app) = 0;
};

// The model's own checks: the default action of the validate hooks.
class PostValidator {
 public:
  virtual ~PostValidator() = default;
  virtual Result<> PostValidate(const ContextPtr& ctx, const App& app) = 0;
};

// A model whose row is written from this map instead of its mapped columns.
class DBExporter {
 public:
  virtual ~DBExporter() = default;
  virtual Result<std::map<std::string, dbx::Value>> DBExport(const App& app) = 0;
};

// A model whose events carry tags of its own instead of its table name.
class HookTagger {
 public:
  virtual ~HookTagger() = default;
  virtual std::vector<std::string> HookTags() const = 0;
};

// A model that owns stored files under a path; they are deleted after the model is.
class FilesManager {
 public:
  virtual ~FilesManager() = default;
  virtual std::string BaseFilesPath() const = 0;
};

// A model that wraps a record (the system collections' typed models).
class RecordProxy {
 public:
  virtual ~RecordProxy() = default;
  virtual std::shared_ptr<Record> ProxyRecord() const = 0;
  virtual void SetProxyRecord(std::shared_ptr<Record> record) = 0;
};

// The tags of a model's events: its own hook tags, or else its table name.
std::vector<std::string> ModelHookTags(const Model& model);

}  // namespace kd::core
