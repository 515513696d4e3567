#pragma once

// Puts the first-generation, second-generation and trimix drivers' factories into the
// library's registration slots, so that parleyInitialize registers them in their places. Call
// before parleyInitialize; false once the registrations ran.
bool registerVintageDiveClasses();
