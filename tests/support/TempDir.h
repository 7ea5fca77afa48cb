// A temporary folder that is removed with everything in it when the object goes.
#pragma once

#include <string>

namespace tarv::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    // path()/name
    std::string File(const std::string& name) const;

  private:
    std::string path_;
};

// Writes bytes to a file, replacing it; fails the current test on error.
void WriteFile(const std::string& path, const std::string& bytes);
std::string ReadFile(const std::string& path);

}  // namespace tarv::test
