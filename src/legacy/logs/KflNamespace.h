#pragma once

namespace Logging {

// The namespace of every KFL document we write, as its root's `xmlns`: the log writer's and
// the one of NSP watches' data. Readers match it exactly, so it never changes.
inline constexpr const char kKflNamespace[] = "urn:kelvor:schemas:kfl";

}  // namespace Logging
