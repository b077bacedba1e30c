// A unique temporary folder for one test, removed with everything in it when the test ends.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

namespace qel::dm::test {

class dm_test_temp_dir {
  public:
    dm_test_temp_dir() {
        std::string pattern = (std::filesystem::temp_directory_path() / "dm_test_XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~dm_test_temp_dir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    dm_test_temp_dir(const dm_test_temp_dir&) = delete;
    dm_test_temp_dir& operator=(const dm_test_temp_dir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::string file(const std::string& name) const { return (path_ / name).string(); }

    // Writes `content` byte for byte and returns the file's path.
    std::string write(const std::string& name, const std::string& content) const {
        const std::string target = file(name);
        std::ofstream out(target, std::ios::binary);
        out << content;
        if (!out) throw std::runtime_error("cannot write " + target);
        return target;
    }

  private:
    std::filesystem::path path_;
};

}  // namespace qel::dm::test
