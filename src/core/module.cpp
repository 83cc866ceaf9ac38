/*
 * Locates shared modules relative to the running executable and owns the handles of those it
 * opens. Module::load takes the first candidate that opens, and symbol then looks up addresses
 * through the stored handle. Such addresses are usable only while the Module lives, since
 * destroying it or assigning over it calls dlclose. findBesideProgram runs the same search but
 * stops at the path.
 */
#include "core/module.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <utility>

namespace qv {
namespace {

// The kernel's link names the executable itself, whatever the working folder or argv[0]. readlink
// adds no terminator, so the string is built from the returned length; failure gives an empty
// path, which both callers turn into an error.
std::filesystem::path programDir() {
  std::array<char, 4096> buf{};
  ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  if (n <= 0) return {};
  return std::filesystem::path(std::string(buf.data(), static_cast<size_t>(n))).parent_path();
}

}  // namespace

Result<std::string> findBesideProgram(std::string_view fileName) {
  std::filesystem::path dir = programDir();
  if (dir.empty()) return Error{"cannot find the program's folder", {}};
  // For a program in /opt/q/bin this tries /opt/q/bin/<name>, then /opt/q/lib/quorvane/<name>.
  for (const std::filesystem::path& candidate :
       {dir / fileName, dir.parent_path() / "lib" / "quorvane" / fileName}) {
    std::error_code ec;
    if (std::filesystem::is_regular_file(candidate, ec)) return candidate.string();
  }
  return Error{std::string(fileName) + ": not found beside the program", {}};
}

// The source is left with a null handle, so its destructor does not close the library now owned
// here.
Module::Module(Module&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}

Module& Module::operator=(Module&& other) noexcept {
  // Without this test, self-assignment would close the very handle the object goes on holding.
  if (this != &other) {
    if (handle_ != nullptr) ::dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}

Module::~Module() {
  if (handle_ != nullptr) ::dlclose(handle_);
}

Result<Module> Module::load(std::string_view fileName) {
  std::filesystem::path dir = programDir();
  if (dir.empty()) return Error{"cannot find the program's folder", {}};
  std::string lastError = "not found";
  for (const std::filesystem::path& candidate :
       {dir / fileName, dir.parent_path() / "lib" / "quorvane" / fileName}) {
    std::error_code ec;
    // A missing file is skipped without touching lastError, so "not found" survives only when
    // neither place has the file. One that exists but fails to open leaves its reason and the
    // search goes on.
    if (!std::filesystem::is_regular_file(candidate, ec)) continue;
    // RTLD_LOCAL: the module's libraries stay out of the program's symbol lookups.
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle != nullptr) return Module(handle, candidate.string());
    const char* why = ::dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps it per thread
    lastError = candidate.string() + ": " + (why != nullptr ? why : "dlopen failed");
  }
  return Error{"module " + std::string(fileName) + ": " + lastError, {}};
}

Result<void*> Module::symbol(const char* name) const {
  if (handle_ == nullptr) return Error{std::string("no module for symbol ") + name, {}};
  ::dlerror();  // NOLINT(concurrency-mt-unsafe): glibc keeps it per thread
  void* address = ::dlsym(handle_, name);
  // A symbol that exists with a null address is reported as missing too, so a successful result is
  // never null.
  if (address == nullptr) return Error{path_ + ": no symbol " + name, {}};
  return address;
}

}  // namespace qv
