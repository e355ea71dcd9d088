// Finding the record that stores a file shown through a view collection.
#pragma once

#include <memory>
#include <string_view>

#include "core/app/app.h"

namespace kd::core {

class Record;

// The record of the real (non-view) collection behind the view's file field that holds the file.
Result<std::shared_ptr<Record>> FindRecordByViewFile(const App& app,
                                                     std::string_view view_name_or_id,
                                                     std::string_view file_field,
                                                     std::string_view filename);

}  // namespace kd::core
