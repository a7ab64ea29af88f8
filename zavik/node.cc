#include "zavik/node.h"

#include <algorithm>
#include <cstring>

#include "zavik/driver_transport.h"

namespace zavik {

Node::Node(Type type, const ZavikDriver* driver, const NodeOptions* options)
    : ApiObject(kNode), type_(type), driver_(driver) {
  if (options) {
    std::memcpy(&options_, options,
                std::min<size_t>(sizeof(options_), options->size));
  }
  options_.size = sizeof(options_);
  features_ = Features::FromNodeOptions(options ? &options_ : nullptr);
  if (type_ == Type::kBroker) {
    driver_->table->GenerateRandomBytes(driver_, sizeof(name_), 0, nullptr,
                                        &name_);
  }
}

Node::~Node() = default;

Result Node::ConnectNode(Ref<DriverTransport>, uint32_t, std::span<Handle>) {
  return kResultUnimplemented;
}

Result Node::Close() { return kResultOk; }

}  // namespace zavik
