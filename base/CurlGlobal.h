// libcurl's process-wide initialisation, done once before the first easy handle.
#pragma once

namespace QOVA {
void EnsureCurlInitialised();
}  // namespace QOVA
