/*
 * Wraps the C functions of a shared library in C++ types and std::expected. module() finds and
 * binds the library on first use and keeps the outcome, good or bad, for the whole process; the
 * other functions go through it. Memory the library hands out goes back through its own functions:
 * images by release, error texts and encoded bytes by free. A caller decodes once and may then
 * encode the resulting Decoded at several sizes.
 */
#include "tw_dev_mcp/tools/image/codec.hpp"

#include "tw_dev_mcp/tools/image/module_abi.h"

#include <dlfcn.h>

#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace tw_dev_mcp::view_image::codec {

namespace {

constexpr const char* kModuleName = "tw-dev-mcp-image.so";

// The types come from the declarations in module_abi.h, so calls follow that header; the lookup by
// name can't check them, which is why module() compares the version.
struct Module {
  decltype(&tw_image_header) header = nullptr;
  decltype(&tw_image_decode) decode = nullptr;
  decltype(&tw_image_encode) encode = nullptr;
  decltype(&tw_image_release) release = nullptr;
  decltype(&tw_image_free) free = nullptr;
};

std::optional<std::filesystem::path>& override_path() {
  static std::optional<std::filesystem::path> p;
  return p;
}

template <class F>
bool bind(void* handle, const char* name, F& out) {
  out = reinterpret_cast<F>(dlsym(handle, name));
  return out != nullptr;
}

// Loads the module once; the error text says why it is unavailable.
const std::expected<Module, std::string>& module() {
  static std::once_flag once;
  // A failure is kept as well: later calls get the same error without another attempt.
  static std::expected<Module, std::string> loaded = std::unexpected(std::string("not loaded"));
  std::call_once(once, [] {
    std::vector<std::filesystem::path> candidates;
    if (override_path()) {
      candidates.push_back(*override_path());
    } else {
      std::error_code ec;
      auto exe = std::filesystem::canonical("/proc/self/exe", ec);
      if (ec) {
        loaded = std::unexpected("cannot locate the image module: " + ec.message());
        return;
      }
      candidates.push_back(exe.parent_path() / kModuleName);
      // For /opt/x/bin/prog the candidates are /opt/x/bin and then /opt/x/lib/tarnwick.
      candidates.push_back(exe.parent_path().parent_path() / "lib" / "tarnwick" / kModuleName);
    }
    // Overwritten by each failed candidate, so the reported reason is that of the last one tried.
    std::string why;
    for (const auto& path : candidates) {
      // RTLD_NOW makes an unresolved symbol fail here and not in the middle of a later call;
      // RTLD_LOCAL keeps the library's symbols from resolving references in others loaded later.
      void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (handle == nullptr) {
        const char* e = dlerror();
        why = e != nullptr ? e : "cannot load " + path.string();
        continue;
      }
      Module m;
      decltype(&tw_image_abi_version) version = nullptr;
      // The version is checked before the rest is bound, and one missing function rejects the
      // library, so a loaded Module has no null pointers.
      if (!bind(handle, "tw_image_abi_version", version) || version() != TW_IMAGE_ABI_VERSION ||
          !bind(handle, "tw_image_header", m.header) || !bind(handle, "tw_image_decode", m.decode) ||
          !bind(handle, "tw_image_encode", m.encode) || !bind(handle, "tw_image_release", m.release) ||
          !bind(handle, "tw_image_free", m.free)) {
        why = "image module " + path.string() + " does not match this program";
        dlclose(handle);
        continue;
      }
      loaded = m;  // stays loaded for the life of the process
      return;
    }
    loaded = std::unexpected(why);
  });
  return loaded;
}

// Copies the text before giving it back to the library, so the pointer must not be used
// afterwards.
std::string take_error(const Module& m, char* error) {
  std::string text = error != nullptr ? error : "unknown error";
  if (error != nullptr) m.free(error);
  return text;
}

}  // namespace

// Takes effect only before the first call to module(), which reads the path once.
void set_module_path(std::filesystem::path path) { override_path() = std::move(path); }

std::expected<Dimensions, std::string> header(std::string_view bytes) {
  const auto& m = module();
  if (!m) return std::unexpected("image header read failed: " + m.error());
  Dimensions d;
  char* error = nullptr;
  if (m->header(bytes.data(), bytes.size(), &d.width, &d.height, &error) != 0)
    return std::unexpected("image dimensions unreadable: " + take_error(*m, error));
  return d;
}

Decoded::Decoded(tw_image* image) : image_(image) {}
// The source is left null, so the image is released once, by the last holder.
Decoded::Decoded(Decoded&& o) noexcept : image_(std::exchange(o.image_, nullptr)) {}
Decoded::~Decoded() {
  // A non-null image comes from decode, which needs a loaded module, so the result isn't tested
  // here.
  if (image_ != nullptr) module()->release(image_);
}

std::expected<Decoded, std::string> decode(std::string_view bytes, std::uint64_t max_bytes, const Stop* stop) {
  const auto& m = module();
  if (!m) return std::unexpected(m.error());
  char* error = nullptr;
  tw_image_stop asked{nullptr, nullptr};
  if (stop != nullptr) {
    // A lambda without captures converts to a plain C function pointer; the Stop travels through
    // context and is cast back here. Without a stop both members stay null.
    asked.requested = [](void* context) { return static_cast<const Stop*>(context)->requested() ? 1 : 0; };
    asked.context = const_cast<Stop*>(stop);
  }
  tw_image* image = m->decode(bytes.data(), bytes.size(), max_bytes, asked, &error);
  if (image == nullptr) return std::unexpected(take_error(*m, error));
  return Decoded(image);
}

std::expected<Encoded, std::string> encode(const Decoded& image, std::uint32_t width, std::uint32_t height) {
  // Not tested for an error: the Decoded argument already required a loaded module.
  const auto& m = module();
  unsigned char* out = nullptr;
  std::size_t size = 0;
  int is_png = 0;
  char* error = nullptr;
  // The library reports the format through is_png, which picks the prefix; if it fails before
  // setting it, the message says jpeg.
  if (m->encode(image.get(), width, height, &out, &size, &is_png, &error) != 0)
    return std::unexpected(std::string(is_png ? "png" : "jpeg") + " encode failed: " + take_error(*m, error));
  // The bytes are copied before out is freed. Width and height are the requested ones, not read
  // back from the result.
  Encoded e{std::string(reinterpret_cast<const char*>(out), size), is_png ? "image/png" : "image/jpeg", width, height};
  m->free(out);
  return e;
}

}  // namespace tw_dev_mcp::view_image::codec
