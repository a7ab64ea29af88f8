// A node of the routing core as far as one process needs it alone: its
// driver, options and features. Links to other nodes come with the node
// link machinery.
#ifndef ZAVIK_NODE_H_
#define ZAVIK_NODE_H_

#include <span>

#include "zavik/api_object.h"
#include "zavik/features.h"

namespace zavik {

class DriverTransport;

class Node : public ApiObject {
 public:
  enum class Type { kBroker, kNonBroker };

  // Copies at most the first 48 bytes of |options|.
  Node(Type type, const ZavikDriver* driver, const NodeOptions* options);

  Type type() const { return type_; }
  const ZavikDriver* driver() const { return driver_; }
  const NodeOptions& options() const { return options_; }
  const Features& features() const { return features_; }
  const NodeName& name() const { return name_; }

  // Connecting to other nodes needs node links, which this node does not
  // have yet: the transport is closed and 12 returned.
  Result ConnectNode(Ref<DriverTransport> transport, uint32_t flags,
                     std::span<Handle> initial_portals);

  // ApiObject:
  Result Close() override;

 private:
  ~Node() override;

  const Type type_;
  const ZavikDriver* const driver_;
  NodeOptions options_ = {};
  Features features_;
  NodeName name_;
};

}  // namespace zavik

#endif  // ZAVIK_NODE_H_
