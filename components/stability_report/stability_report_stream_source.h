// The crash handler's stability report: memory and handle figures of the
// machine and of the crashed process, added to every crash report as one
// user stream.
#ifndef COMPONENTS_STABILITY_REPORT_STABILITY_REPORT_STREAM_SOURCE_H_
#define COMPONENTS_STABILITY_REPORT_STABILITY_REPORT_STREAM_SOURCE_H_

#include <cstdint>
#include <memory>

#include "deps/crashpad/minidump/user_stream_data_source.h"

namespace stability_report {

inline constexpr uint32_t kStabilityReportStreamType = 0x4B6B0002;

class StabilityReportStreamSource : public crashpad::UserStreamDataSource {
 public:
  StabilityReportStreamSource();
  ~StabilityReportStreamSource() override;

  // Always a stream, whatever could be measured.
  std::unique_ptr<crashpad::MinidumpUserExtensionStreamDataSource>
  ProduceStreamData(crashpad::ProcessSnapshot* snapshot) override;
};

}  // namespace stability_report

#endif  // COMPONENTS_STABILITY_REPORT_STABILITY_REPORT_STREAM_SOURCE_H_
