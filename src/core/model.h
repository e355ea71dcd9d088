// Model: the persistence contract of every stored object, and the optional capabilities that the
// operations of the database layer look for.
#pragma once

#include <string>
#include <vector>

namespace kd::core {

class Model {
 public:
  virtual ~Model() = default;
  virtual std::string TableName() const = 0;
  virtual std::string PK() const = 0;
  virtual std::string LastSavedPK() const = 0;
  virtual bool IsNew() const = 0;
  virtual void MarkAsNew() = 0;
  virtual void MarkAsNotNew() = 0;
};

// A model whose events carry tags of its own instead of its table name.
class HookTagger {
 public:
  virtual ~HookTagger() = default;
  virtual std::vector<std::string> HookTags() const = 0;
};

// The tags of a model's events: its own hook tags, or else its table name.
std::vector<std::string> ModelHookTags(const Model& model);

}  // namespace kd::core
