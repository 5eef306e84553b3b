#include "app/AppState.h"

AppState& GetAppState() {
    static AppState state;
    return state;
}
