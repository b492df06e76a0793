/*
 * Lays out a throwaway pack on disk for tests that load, validate or resolve it. Manifests and
 * personas pass through one binary writer, which makes parent directories and keeps bytes such as
 * CR as given. A manifest call replaces the whole manifest, so a later call must list again what
 * it wants kept. Links and FIFOs replace nothing: an entry already at that path must be removed
 * first.
 */
#pragma once
// A persona pack built in a private temporary directory, with a sibling
// directory outside it for links that leave the pack.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "platform/fs.hpp"

namespace tw_persona_test {

namespace fs = std::filesystem;

inline std::string persona_md(const std::string& name, const std::string& extra = "", const std::string& body = "Prompt.") {
  return "---\nname: " + name + "\ndisplay_name: Shown\ndescription: Persona\n" + extra +
         "---\n" + body;
}

class PackDir {
 public:
  PackDir() : tmp_(*platform::fs::TempDir::create("tw-persona-")) {
    // Canonical, so paths built from it equal the loader's resolved ones even where the temporary
    // directory is itself a link.
    root_ = fs::canonical(tmp_.path()) / "pack";
    // The name begins with "pack", so a plain text prefix test would wrongly place it inside the
    // root.
    outside_ = fs::canonical(tmp_.path()) / "pack-outside";
    fs::create_directories(root_);
    fs::create_directories(outside_);
  }

  const fs::path& root() const { return root_; }
  const fs::path& outside() const { return outside_; }

  void write(const std::string& rel, const std::string& text) const { write_at(root_ / rel, text); }
  static void write_at(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  void manifest(nlohmann::json m) const {
    for (const char* key : {"id", "name", "version"})
      if (!m.contains(key)) m[key] = std::string(key) == "version" ? "1.0.0" : "demo";
    write(".plugin/plugin.json", m.dump());
  }
  // A manifest listing `names` as personas/<name>.md, each written.
  void personas(const std::vector<std::string>& names, nlohmann::json m = nlohmann::json::object()) const {
    m["personas"] = nlohmann::json::array();
    for (const auto& n : names) {
      m["personas"].push_back("personas/" + n + ".md");
      write("personas/" + n + ".md", persona_md(n));
    }
    manifest(std::move(m));
  }
  void link(const std::string& rel, const fs::path& target) const {
    fs::create_directories((root_ / rel).parent_path());
    fs::create_symlink(target, root_ / rel);
  }
  void fifo(const std::string& rel) const {
    fs::create_directories((root_ / rel).parent_path());
    ::mkfifo((root_ / rel).c_str(), 0600);
  }

 private:
  platform::fs::TempDir tmp_;
  fs::path root_, outside_;
};

}  // namespace tw_persona_test
