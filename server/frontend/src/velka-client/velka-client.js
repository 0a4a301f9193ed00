/*! The velka-client browser component is not built yet. */
