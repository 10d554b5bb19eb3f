import QtQuick
import Larkspire

// secondaryAppBar: the title and a back button that pops the page, or goes to the profile tab
// when there is nothing to pop (a page reached directly). Actions go to the right (as children).
AppBar {
    showBack: true
    onBack: Router.canPop ? Router.pop() : Router.go("/profile")
}
