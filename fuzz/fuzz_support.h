// Shared by the fuzz targets: a scratch directory per run, whole files written into it,
// and the library brought back to a fresh load between inputs.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>

namespace fuzz {

// A fresh directory under the temporary directory, removed when the run ends.
const std::string& scratch();
// Writes `size` bytes to `path` (parent directories made); aborts when it cannot.
void write_file(const std::string& path, const void* data, std::size_t size);
void write_file(const std::string& path, const std::string& text);
// Removes everything inside `dir`, keeping `dir`.
void empty_dir(const std::string& dir);
// The manifest of the supported platform, with a pinned clock.
std::string supported_manifest();

}  // namespace fuzz
