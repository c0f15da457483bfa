// A fresh folder under /tmp for the files one console test writes, removed with every file
// it made when the test ends.
#pragma once

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace brantis {

class ScratchFolder {
 public:
  explicit ScratchFolder(const char* prefix) {
    std::string pattern = std::string("/tmp/") + prefix + "-XXXXXX";
    if (mkdtemp(pattern.data()) != nullptr) {
      folder_ = pattern;
    }
  }
  ~ScratchFolder() {
    for (const std::string& made : made_) {
      unlink(made.c_str());
    }
    rmdir(folder_.c_str());
  }
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  bool made() const { return !folder_.empty(); }
  const std::string& folder() const { return folder_; }

  // The full name of a file in the folder, removed at the end whoever makes it.
  std::string path(const std::string& name) {
    const std::string full = folder_ + "/" + name;
    made_.push_back(full);
    return full;
  }
  std::string write(const std::string& name, const std::string& text, mode_t mode = 0600) {
    const std::string full = path(name);
    std::ofstream(full, std::ios::binary) << text;
    chmod(full.c_str(), mode);
    return full;
  }
  static std::string read(const std::string& full) {
    std::ifstream in(full, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

 private:
  std::string folder_;
  std::vector<std::string> made_;
};

}  // namespace brantis
