import QtQuick
import Larkspire

// The logo while the app decides where to start.
Rectangle {
    id: splash
    color: LkColors.background

    SplashModel { id: vm }

    Column {
        anchors.centerIn: parent
        spacing: 20
        Image {
            source: "qrc:/assets/images/larkspire_logo.png"
            width: 104
            height: 104
            sourceSize: Qt.size(208, 208)
            smooth: true
            anchors.horizontalCenter: parent.horizontalCenter
        }
        Spinner {
            width: 22
            height: 22
            stroke: 2.5
            anchors.horizontalCenter: parent.horizontalCenter
        }
    }

    // Decided once the first frame of this screen is on screen.
    Connections {
        target: splash.Window.window
        function onFrameSwapped() { vm.firstFrameShown() }
    }
}
