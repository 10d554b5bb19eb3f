#pragma once

// Makes the accessibility tree report a disabled control as disabled (and not focusable). This Qt
// leaves the state out for Qt Quick items, so a screen reader calls a Connect button that cannot be
// pressed "enabled". Install once, before the window's items are read.
void installDisabledStateReporting();
