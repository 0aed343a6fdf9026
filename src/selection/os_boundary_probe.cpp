#include "selection/os_boundary_probe.h"

namespace selection {

OsBoundaryState NoOsBoundaryProbe() { return {false, "这个程序没有接上 OS 外层边界的探针 —— 按没有边界处理"}; }

}  // namespace selection
