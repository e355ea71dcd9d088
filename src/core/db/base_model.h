// BaseModel: the common part of the stored models, the "id" and the id it was last saved under.
#pragma once

#include <string>

#include "core/db/model.h"

namespace kd::core {

class BaseModel : public Model {
 public:
  std::string Id;

  std::string PK() const override { return Id; }
  std::string LastSavedPK() const override { return last_saved_pk_; }
  bool IsNew() const override { return last_saved_pk_.empty(); }
  void MarkAsNew() override { last_saved_pk_.clear(); }
  void MarkAsNotNew() override { last_saved_pk_ = Id; }

 private:
  std::string last_saved_pk_;
};

}  // namespace kd::core
