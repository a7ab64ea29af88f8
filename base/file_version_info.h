// The version resource of an executable or library file: the standard
// string fields of its version block.
#ifndef BASE_FILE_VERSION_INFO_H_
#define BASE_FILE_VERSION_INFO_H_

#include <memory>
#include <string>

namespace base {

class FilePath;

class FileVersionInfo {
 public:
  virtual ~FileVersionInfo() = default;

  // The version information of the file at |file_path|, or null when the
  // file has no usable version resource.
  static std::unique_ptr<FileVersionInfo> CreateFileVersionInfo(
      const FilePath& file_path);

  // Each field is empty when the block does not have it.
  virtual std::u16string company_name() = 0;
  virtual std::u16string company_short_name() = 0;
  virtual std::u16string product_name() = 0;
  virtual std::u16string product_short_name() = 0;
  virtual std::u16string internal_name() = 0;
  virtual std::u16string product_version() = 0;
  virtual std::u16string special_build() = 0;
  virtual std::u16string original_filename() = 0;
  virtual std::u16string file_description() = 0;
  virtual std::u16string file_version() = 0;
};

}  // namespace base

#endif  // BASE_FILE_VERSION_INFO_H_
