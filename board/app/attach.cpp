#include "app/frontends.h"

namespace vb {

std::unique_ptr<Attachments> attach(Board&, const Options&, bool& ok) {
  ok = true;
  return std::make_unique<Attachments>();
}

}  // namespace vb
