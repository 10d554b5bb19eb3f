#include "features/common/app_objects.h"

#include "core/preferences.h"
#include "core/router.h"
#include "shared/backend/backend_client.h"

namespace appobjects {

BackendClient* backend() {
    return QmlInstance<BackendClient>::get();
}
Router* router() {
    return QmlInstance<Router>::get();
}
Preferences* preferences() {
    return QmlInstance<Preferences>::get();
}

}  // namespace appobjects
