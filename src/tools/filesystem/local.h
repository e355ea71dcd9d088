// The local directory driver: the object with key k is the file <root>/<escaped k>, its
// attributes a JSON side file "<file>.attrs" beside it.
//
// Keys never leave the root: a key that is empty, starts with "/", has a "." or ".." segment, a
// NUL byte or a backslash is refused with ErrInvalidKey() before any path is built; the path is
// the root and the escaped key joined as text, and must still lie under the root once normalised.
// Reads open the file through a file system confined to the root (no link leads out).
//
// Writes go to a temporary file next to the target ("<target>.<nanoseconds in hex>.tmp"), which
// is renamed onto the target once the side file is in place; a failed or discarded write removes
// what it created.
//
// Thread-safe: the driver keeps no state beyond its root; concurrent writes of one key end with
// one of them in place, never a mix.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "tools/errors/error.h"
#include "tools/filesystem/blob.h"

namespace kd::filesystem {

// "invalid storage key": a key the local store refuses.
const Error& ErrInvalidKey();

// Creates the directory (and its parents) when missing and opens a driver on its absolute path.
Result<std::unique_ptr<Driver>> NewLocalDriver(std::string_view dir);

// The file name of a key relative to the root: each rune below 32, a "/" that ends the key, a "/"
// right after another "/" and a "/" right after ".." become "__0x<hex>__" ("/" -> "__0x2f__").
std::string EscapeKey(std::string_view key);
// The same escaping for the keys of an object store, which takes any other key as it is: only
// runes below 32 and a "/" right after "..".
std::string EscapeStoreKey(std::string_view key);
// The key of an escaped file name (or escaped store key).
std::string UnescapeKey(std::string_view name);

}  // namespace kd::filesystem
