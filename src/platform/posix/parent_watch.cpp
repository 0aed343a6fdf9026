/*
 * Notices the parent's end by a changed getppid, as orphans get a new parent.
 */
#include "platform/parent_watch.h"

#include <unistd.h>

namespace platform {

ParentWatch::ParentWatch() : parent_(::getppid()) {}

ParentWatch::~ParentWatch() = default;

bool ParentWatch::Gone() const { return ::getppid() != parent_; }

}  // namespace platform
