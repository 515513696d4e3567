#pragma once

// Puts the ACW driver's factory into the library's registration slot "ACWDevice". Call before
// parleyInitialize; false once the registrations ran.
bool registerAcwClasses();
