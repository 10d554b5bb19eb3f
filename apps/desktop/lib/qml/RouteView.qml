import QtQuick
import Larkspire

// Shows what the router's location names: the app shell with its tabs, or a page of its own.
Item {
    id: view

    AppShell {
        anchors.fill: parent
        visible: Router.inShell
        enabled: visible
    }

    Loader {
        id: page
        objectName: "pageLoader"
        anchors.fill: parent
        active: !Router.inShell
        source: active ? Router.screenUrl(Router.screen) : ""
        onLoaded: if (item.hasOwnProperty("screenName")) item.screenName = Router.screen
    }
}
