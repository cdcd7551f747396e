#include "tool/registry/list.h"

#include "platform/text.h"
#include "tool/registry/interface_query.h"
#include "tool/registry/narrow_string.h"

namespace tulkan {

void runList(ServiceManager& manager, int /*argc*/, char* /*argv*/[], int& argIndex,
             Outcome& /*outcome*/) {
  ++argIndex;
  const Vector<String16> names = manager.listServiceNames();
  aout << "Found " << static_cast<unsigned int>(names.size()) << " services:" << endl;
  for (size_t i = 0; i < names.size(); ++i) {
    const String16 name = names[i];
    const sp<IBinder> service = manager.findService(name);
    aout << static_cast<unsigned int>(i) << "\t" << narrowString(name) << ": [";
    aout << narrowString(queryInterfaceName(service)) << "]" << endl;
  }
}

}  // namespace tulkan
