// The base of the device data resources; filled in by the following commits.
namespace KDX {}
