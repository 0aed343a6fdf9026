#include "platform/app_container.h"

namespace platform {

AppContainerSupport ProbeAppContainer() { return {false, "AppContainer 只在 Windows 上有"}; }

}  // namespace platform
