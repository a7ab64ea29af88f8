// Extra sections of a minidump supplied by the embedding program: each
// registered source is asked once per crash report and may return one
// stream of its own type.
#ifndef DEPS_CRASHPAD_MINIDUMP_USER_STREAM_DATA_SOURCE_H_
#define DEPS_CRASHPAD_MINIDUMP_USER_STREAM_DATA_SOURCE_H_

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace crashpad {

class ProcessSnapshot;

// The data of one user stream, read by the minidump writer.
class MinidumpUserExtensionStreamDataSource {
 public:
  // Takes the stream's bytes; may be called several times.
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual bool ExtensionStreamDataSourceRead(const void* data,
                                               size_t size) = 0;
  };

  explicit MinidumpUserExtensionStreamDataSource(uint32_t stream_type)
      : stream_type_(stream_type) {}
  virtual ~MinidumpUserExtensionStreamDataSource() = default;

  uint32_t stream_type() const { return stream_type_; }
  virtual size_t StreamDataSize() = 0;
  virtual bool ReadStreamData(Delegate* delegate) = 0;

 private:
  const uint32_t stream_type_;
};

// A stream whose bytes are all in memory: handed to the delegate in one
// call.
class BufferedUserStream : public MinidumpUserExtensionStreamDataSource {
 public:
  BufferedUserStream(uint32_t stream_type, std::string data)
      : MinidumpUserExtensionStreamDataSource(stream_type),
        data_(std::move(data)) {}

  size_t StreamDataSize() override { return data_.size(); }
  bool ReadStreamData(Delegate* delegate) override {
    return delegate->ExtensionStreamDataSourceRead(data_.data(), data_.size());
  }
  const std::string& data() const { return data_; }

 private:
  std::string data_;
};

class UserStreamDataSource {
 public:
  virtual ~UserStreamDataSource() = default;
  // The stream to add to the report of `snapshot`'s process, or none.
  virtual std::unique_ptr<MinidumpUserExtensionStreamDataSource>
  ProduceStreamData(ProcessSnapshot* snapshot) = 0;
};

using UserStreamDataSources =
    std::vector<std::unique_ptr<UserStreamDataSource>>;

}  // namespace crashpad

#endif  // DEPS_CRASHPAD_MINIDUMP_USER_STREAM_DATA_SOURCE_H_
