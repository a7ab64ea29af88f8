// FileVersionInfo over the platform's version block.
#ifndef BASE_FILE_VERSION_INFO_WIN_H_
#define BASE_FILE_VERSION_INFO_WIN_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/file_version_info.h"

namespace win32 {
struct VS_FIXEDFILEINFO;
}

namespace base {

class FilePath;

class FileVersionInfoWin : public FileVersionInfo {
 public:
  FileVersionInfoWin(const FileVersionInfoWin&) = delete;
  FileVersionInfoWin& operator=(const FileVersionInfoWin&) = delete;
  ~FileVersionInfoWin() override;

  // Null when the file has no version block, or one without a translation
  // table or a well-formed fixed-info record.
  static std::unique_ptr<FileVersionInfoWin> CreateFileVersionInfoWin(
      const FilePath& file_path);

  // The same from a version block's bytes as read from a file: any bytes
  // give either null or an object whose queries stay inside |data|.
  static std::unique_ptr<FileVersionInfoWin> CreateFromVersionBlock(
      std::vector<uint8_t> data);

  std::u16string company_name() override;
  std::u16string company_short_name() override;
  std::u16string product_name() override;
  std::u16string product_short_name() override;
  std::u16string internal_name() override;
  std::u16string product_version() override;
  std::u16string special_build() override;
  std::u16string original_filename() override;
  std::u16string file_description() override;
  std::u16string file_version() override;

  // Looks |name| up in the string table of the file's translation, then of
  // the user's default language, then of either with code page 1252.
  // Leaves |value| untouched and returns false when no table has it.
  bool GetValue(const char16_t* name, std::u16string* value) const;

  const win32::VS_FIXEDFILEINFO* fixed_file_info() const {
    return fixed_file_info_;
  }
  uint16_t language() const { return language_; }
  uint16_t code_page() const { return code_page_; }

 private:
  FileVersionInfoWin(std::vector<uint8_t> data, uint16_t language,
                     uint16_t code_page);

  // The value of |name|, or an empty string.
  std::u16string GetStringValue(const char16_t* name) const;

  const std::vector<uint8_t> data_;
  const uint16_t language_;
  const uint16_t code_page_;
  // Points into |data_|.
  const win32::VS_FIXEDFILEINFO* fixed_file_info_ = nullptr;
};

}  // namespace base

#endif  // BASE_FILE_VERSION_INFO_WIN_H_
