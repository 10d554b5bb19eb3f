#pragma once

// The icon font the screens draw their icons with (Material Icons, from the app's own resources,
// so the app does not depend on the font being installed on the machine).
// False when the font could not be registered.
bool loadIconFont();
