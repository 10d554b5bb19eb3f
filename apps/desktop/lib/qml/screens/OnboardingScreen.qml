import QtQuick
import QtQuick.Layouts
import Larkspire

// Three introduction pages, shown once.
Rectangle {
    id: screen
    color: LkColors.background

    OnboardingModel { id: vm }

    ColumnLayout {
        anchors.fill: parent
        anchors.leftMargin: 24
        anchors.rightMargin: 24
        anchors.bottomMargin: 24
        spacing: 0

        Item {
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            LkButton {
                objectName: "skipButton"
                kind: "text"
                text: "Skip"
                foreground: LkColors.muted
                visible: !vm.lastPage
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                onClicked: vm.finish()
            }
        }

        ListView {
            id: pagesView
            objectName: "pageView"
            Layout.fillWidth: true
            Layout.fillHeight: true
            orientation: ListView.Horizontal
            snapMode: ListView.SnapOneItem
            boundsBehavior: Flickable.StopAtBounds
            clip: true
            model: vm.pages
            // A swipe by hand moves the page; the model follows where it comes to rest.
            onMovementEnded: vm.currentIndex = Math.round(contentX / width)

            delegate: OnboardingPageView {
                required property var modelData
                width: pagesView.width
                height: pagesView.height
                page: modelData
                onScreen: x + width > pagesView.contentX + 1 && x < pagesView.contentX + pagesView.width - 1
            }
        }

        Row {
            objectName: "pageDots"
            Layout.alignment: Qt.AlignHCenter
            Layout.topMargin: 20
            Layout.bottomMargin: 20
            spacing: 8
            Repeater {
                model: vm.pages.length
                Rectangle {
                    required property int index
                    readonly property bool current: index === vm.currentIndex
                    width: current ? 22 : 7
                    height: 7
                    radius: 3.5
                    color: current ? vm.accent : LkPalette.outline
                    Behavior on width { NumberAnimation { duration: 200 } }
                    Behavior on color { ColorAnimation { duration: 200 } }
                }
            }
        }

        // "Continue" moves to the next page with an ease-out curve.
        NumberAnimation {
            id: slide
            target: pagesView
            property: "contentX"
            duration: 280
            easing.type: Easing.OutCubic
        }
        Connections {
            target: vm
            function onCurrentIndexChanged() {
                if (Math.round(pagesView.contentX / pagesView.width) === vm.currentIndex) return
                slide.to = vm.currentIndex * pagesView.width
                slide.restart()
            }
        }

        LkButton {
            objectName: "mainButton"
            Layout.fillWidth: true
            Layout.preferredHeight: 52
            text: vm.buttonText
            fill: vm.accent
            foreground: vm.buttonTextColor
            onClicked: vm.advance()
        }
    }
}
