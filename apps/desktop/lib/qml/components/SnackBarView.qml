import QtQuick
import Larkspire

// The window's snack bar (SnackBarHost): over every page, so a message outlives the page that
// showed it. Red ones use the accent red.
SnackBar {
    objectName: "appSnackBar"
    visible: SnackBarHost.shown
    text: SnackBarHost.text
    alert: SnackBarHost.red
    color: SnackBarHost.red ? LkTheme.accent : "#2E2E31"
    border.width: SnackBarHost.red ? 0 : 1
    z: 1000
}
