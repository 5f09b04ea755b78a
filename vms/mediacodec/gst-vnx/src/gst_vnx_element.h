// What the elements of this folder share, each built into a plug-in of its
// own: properties kept under the object lock, how an element class describes
// itself, and the plug-in around one element.
#pragma once

#include <gst/gst.h>

#include <initializer_list>
#include <string>
#include <utility>

namespace gstvnx {

// A setting that may change until the element starts.
constexpr GParamFlags kSETTING =
    static_cast<GParamFlags>(G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS | GST_PARAM_MUTABLE_READY);
// A figure the element keeps up to date.
constexpr GParamFlags kFIGURE = static_cast<GParamFlags>(G_PARAM_READABLE | G_PARAM_STATIC_STRINGS);

// A string property's value, "" when unset; read under the object lock.
inline std::string StringOf(const gchar* aField) { return aField != nullptr ? aField : ""; }

// Takes a string property's new value; called under the object lock.
inline void SetString(gchar*& aField, const GValue* aValue) {
  g_free(aField);
  aField = g_value_dup_string(aValue);
}

// The property handlers of an element whose properties all live under its
// object lock: TSet and TGet handle the ids they know, under the lock, and
// say false for any other, which GLib is told of.
template <bool (*TSet)(GObject*, guint, const GValue*)>
void SetProperty(GObject* aObject, guint aId, const GValue* aValue, GParamSpec* aSpec) {
  GST_OBJECT_LOCK(aObject);
  if (!TSet(aObject, aId, aValue)) G_OBJECT_WARN_INVALID_PROPERTY_ID(aObject, aId, aSpec);
  GST_OBJECT_UNLOCK(aObject);
}

template <bool (*TGet)(GObject*, guint, GValue*)>
void GetProperty(GObject* aObject, guint aId, GValue* aValue, GParamSpec* aSpec) {
  GST_OBJECT_LOCK(aObject);
  if (!TGet(aObject, aId, aValue)) G_OBJECT_WARN_INVALID_PROPERTY_ID(aObject, aId, aSpec);
  GST_OBJECT_UNLOCK(aObject);
}

// The GObject side of an element class: its property handlers, finalizer and
// properties (each id with its GParamSpec, installed in this order).
template <bool (*TSet)(GObject*, guint, const GValue*), bool (*TGet)(GObject*, guint, GValue*)>
void SetUpObjectClass(gpointer aClass, GObjectFinalizeFunc aFinalize,
                      std::initializer_list<std::pair<guint, GParamSpec*>> aProperties) {
  GObjectClass* gobject = G_OBJECT_CLASS(aClass);
  gobject->set_property = SetProperty<TSet>;
  gobject->get_property = GetProperty<TGet>;
  gobject->finalize = aFinalize;
  for (const auto& property : aProperties) g_object_class_install_property(gobject, property.first, property.second);
}

// What gst-inspect-1.0 shows of an element class: its names, description
// and its one pad.
inline void DescribeElementClass(gpointer aClass, const char* aLongName, const char* aKlass,
                                 const char* aDescription, GstStaticPadTemplate* aPad) {
  GstElementClass* element = GST_ELEMENT_CLASS(aClass);
  gst_element_class_set_static_metadata(element, aLongName, aKlass, aDescription, "Tarn developers");
  gst_element_class_add_static_pad_template(element, aPad);
}

}  // namespace gstvnx

// The plug-in aName (a bare name) of the one element aElementName of type
// aType: every plug-in of this folder is the project's, of its version and
// licence.
#define PACKAGE "tarn"
#define GSTVNX_PLUGIN(aName, aDescription, aElementName, aType)                                      \
  static gboolean aName##_plugin_init(GstPlugin* aPlugin) {                                          \
    return gst_element_register(aPlugin, aElementName, GST_RANK_NONE, aType);                         \
  }                                                                                                   \
  GST_PLUGIN_DEFINE(GST_VERSION_MAJOR, GST_VERSION_MINOR, aName, aDescription, aName##_plugin_init, \
                    TARN_GSTVNX_VERSION, "Proprietary", "tarn", "local")
