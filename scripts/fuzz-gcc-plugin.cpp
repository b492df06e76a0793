// A GCC plugin that loads afl++'s instrumentation plugin (afl-gcc-pass.so)
// for scripts/fuzz, when the packaged plugin was built by another build of
// the same GCC release (Debian's afl++ 4.04c against gcc 12.2.0-14, while
// the system compiler is 12.2.0-14+deb12u1). GCC's default version check
// compares the whole configure line as well as the release, so afl's
// plugin refuses a compiler whose only difference is the package revision
// in that line. This loader hands afl's plugin the compiler's version with
// the configure line the plugin was built with; the release, date stamp,
// phase and revision are still checked by afl's plugin itself.
//
//   g++ -fplugin=afl_pass_loader.so -fplugin-arg-afl_pass_loader-pass=/usr/lib/afl/afl-gcc-pass.so ...
// (GCC takes the plugin name up to the first "-": the file name has none.)
//
// Only GCC's stable plugin entry types are declared here (no plugin headers
// needed).
#include <dlfcn.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

extern "C" {

struct plugin_gcc_version {
  const char* basever;
  const char* datestamp;
  const char* devphase;
  const char* revision;
  const char* configuration_arguments;
};

struct plugin_argument {
  char* key;
  char* value;
};

struct plugin_name_args {
  char* base_name;
  const char* full_name;
  int argc;
  plugin_argument* argv;
  const char* version;
  const char* help;
};

// afl's plugin is GPL; so is this loader as far as GCC is concerned.
__attribute__((visibility("default"))) int plugin_is_GPL_compatible;
__attribute__((visibility("default"))) int plugin_init(plugin_name_args* info, plugin_gcc_version* version);

}  // extern "C"

namespace {

int refuse(const char* what, const char* detail) {
  std::fprintf(stderr, "afl plugin loader: %s%s%s\n", what, detail ? ": " : "", detail ? detail : "");
  return 1;
}

}  // namespace

int plugin_init(plugin_name_args* info, plugin_gcc_version* version) {
  const char* pass = nullptr;
  for (int i = 0; i < info->argc; ++i)
    if (std::strcmp(info->argv[i].key, "pass") == 0) pass = info->argv[i].value;
  if (pass == nullptr) return refuse("no -fplugin-arg-...-pass=<afl-gcc-pass.so> given", nullptr);

  // The plugin's own configure line: the string in its file that starts
  // like the compiler's ("<path>/configure -v ...").
  static std::string bytes;
  {
    std::ifstream in(pass, std::ios::binary);
    if (!in) return refuse("cannot read", pass);
    bytes.assign(std::istreambuf_iterator<char>(in), {});
  }
  const std::string ours = version->configuration_arguments;
  std::size_t cut = ours.find(' ');
  if (cut != std::string::npos) cut = ours.find(' ', cut + 1);
  const std::string prefix = ours.substr(0, cut);
  const std::size_t at = bytes.find(prefix + ' ');
  if (prefix.empty() || at == std::string::npos) return refuse("no configure line found in", pass);

  static plugin_gcc_version as_built;
  as_built = *version;
  as_built.configuration_arguments = bytes.c_str() + at;  // NUL-terminated in the file

  void* handle = ::dlopen(pass, RTLD_NOW | RTLD_GLOBAL);
  if (handle == nullptr) return refuse("cannot load", ::dlerror());
  auto init = reinterpret_cast<int (*)(plugin_name_args*, plugin_gcc_version*)>(::dlsym(handle, "plugin_init"));
  if (init == nullptr) return refuse("no plugin_init in", pass);
  plugin_name_args inner = *info;
  inner.argc = 0;
  inner.argv = nullptr;
  return init(&inner, &as_built);
}
