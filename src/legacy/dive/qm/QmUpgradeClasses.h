#pragma once

// Puts the QM-upgrade drivers' factories into the library's registration slots, so that
// parleyInitialize registers them in their places (the Q22n's and Q23n's factories also serve
// their other catalogue names). Call before parleyInitialize; false once the registrations ran.
bool registerQmUpgradeClasses();
