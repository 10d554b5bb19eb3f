import QtQuick
import Larkspire

// Shows what the router's location names: the app shell with its tabs, or a page of its own.
Item {
    id: view

    // A page opens with the keyboard on its first control (the tabs' own first control when the
    // shell comes back from a page over it).
    function focusFirstControl(screen) {
        if (!screen) return
        const first = screen.nextItemInFocusChain(true)
        if (first && first !== screen) first.forceActiveFocus(Qt.TabFocusReason)
    }

    // The tabs and their models belong to one signed-in session: made after a sign-in, dropped at
    // the sign-out, so nothing of one account is seen by the next.
    Loader {
        objectName: "shellLoader"
        anchors.fill: parent
        active: Router.signedIn
        visible: Router.inShell
        enabled: visible
        sourceComponent: AppShell {}
        // Once its controls can take the focus again (enabled follows visible).
        onEnabledChanged: if (enabled && item) item.focusCurrentTab()
    }

    // Only over the pages of their own: the shell exists only while someone is signed in.
    HeldTunnelNotice {
        id: heldTunnel
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.top: parent.top
        height: implicitHeight
        visible: !Router.inShell && needed
    }

    Loader {
        id: page
        objectName: "pageLoader"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.top: heldTunnel.visible ? heldTunnel.bottom : parent.top
        active: !Router.inShell
        source: active ? Router.screenUrl(Router.screen) : ""
        onLoaded: {
            if (item.hasOwnProperty("screenName")) item.screenName = Router.screen
            view.focusFirstControl(item)
        }
    }
}
