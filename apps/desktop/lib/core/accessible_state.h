#pragma once

// Makes the accessibility tree report what a Qt Quick control is: disabled (and not focusable),
// which this Qt leaves out, so that a screen reader would call a Connect button that cannot be
// pressed "enabled"; and the role and states a control declares. The controls of this Qt write
// their own role (a push button) and checked state over what the screen sets with `Accessible`,
// so a control declares them in properties of its own, which this reads:
//     property int accessibleRole: Accessible.RadioButton      (the role reported)
//     property bool accessibleChecked: ...                      (checkable, and checked or not)
//     property bool accessibleSelected: ...                     (selectable, and selected or not)
//     property bool accessibleExpanded: ...                     (expandable, expanded or collapsed)
// It also reports a control's box in the screen's pixels, as the accessibility bus reads them,
// also when the window is scaled. Install once, before the window's items are read.
void installDisabledStateReporting();
