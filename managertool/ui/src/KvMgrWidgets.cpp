// The tree view with its store, the combo box, the tooltips group and the
// status icon that the windows share.
#include <cstring>

#include "KvMgrWindow.h"

namespace {

// Copies a text with its NUL when it fits.
bool CopyFitting(const gchar* text, char* out, u32 capacity) {
  if (text == nullptr || out == nullptr) return false;
  const size_t length = std::strlen(text);
  // A text that does not fit is refused, not cut, and out stays as it was: "USB" needs a capacity
  // of 4 because of its NUL.
  if (length + 1 > capacity) return false;
  std::memcpy(out, text, length + 1);
  return true;
}

// The caller owns the pixbuf and has to drop it. Null stands for a path that cannot be built or a
// file that cannot be loaded as an image.
GdkPixbuf* LoadIcon(const char* relPath) {
  char path[KV_MGR_PATH_MAX];
  if (!MakeResourcePath(relPath, path)) return nullptr;
  return gdk_pixbuf_new_from_file(path, nullptr);
}

GtkTreeView* TreeViewOf(GtkBuilder* builder, const char* id) {
  if (builder == nullptr || id == nullptr) return nullptr;
  GObject* object = gtk_builder_get_object(builder, id);
  return object != nullptr && GTK_IS_TREE_VIEW(object) ? GTK_TREE_VIEW(object) : nullptr;
}

// The path of the view's selected row; null when nothing is selected. The
// caller frees it.
GtkTreePath* SelectedPath(GtkTreeView* view) {
  if (view == nullptr) return nullptr;
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(view), &model, &iter)) return nullptr;
  return gtk_tree_model_get_path(model, &iter);
}

}  // namespace

// The view is asked for its model on each call, so no member has to follow a change of model. A
// view without a tree store gives null, and the row operations built on this answer false.
GtkTreeStore* CTreeView::Store() const {
  if (view_ == nullptr) return nullptr;
  GtkTreeModel* model = gtk_tree_view_get_model(view_);
  return model != nullptr && GTK_IS_TREE_STORE(model) ? GTK_TREE_STORE(model) : nullptr;
}

bool CTreeView::Create(GtkBuilder* builder, const char* id, const char*) {
  view_ = TreeViewOf(builder, id);
  if (view_ == nullptr) return false;
  // Columns are reached by the KV_TREE_ numbers, so this order of types has to agree with them and
  // with the values InsertItem stores.
  GtkTreeStore* store = gtk_tree_store_new(4, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_INT, G_TYPE_INT);
  gtk_tree_view_set_model(view_, GTK_TREE_MODEL(store));
  // The view took its own reference in gtk_tree_view_set_model; dropping this one lets the store
  // go when the view releases it.
  g_object_unref(store);
  GtkTreeViewColumn* column = gtk_tree_view_column_new();
  GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
  gtk_tree_view_column_pack_start(column, icon, FALSE);
  gtk_tree_view_column_add_attribute(column, icon, "pixbuf", KV_TREE_ICON);
  GtkCellRenderer* text = gtk_cell_renderer_text_new();
  gtk_tree_view_column_pack_start(column, text, TRUE);
  gtk_tree_view_column_add_attribute(column, text, "text", KV_TREE_TEXT);
  (void)gtk_tree_view_append_column(view_, column);
  return true;
}

// Builds the variant with icon, key and value, all drawn in a single view column. Its rows come
// from InsertItemKV. With no integer column in the store, GetSelectedItemId and GetIntegerData
// answer false on it.
bool CTreeView::CreatKVTable(GtkBuilder* builder, const char* id, const char*) {
  view_ = TreeViewOf(builder, id);
  if (view_ == nullptr) return false;
  GtkTreeViewColumn* column = gtk_tree_view_column_new();
  GtkCellRenderer* icon = gtk_cell_renderer_pixbuf_new();
  gtk_cell_renderer_set_fixed_size(icon, 16, 16);
  gtk_tree_view_column_set_sizing(column, GTK_TREE_VIEW_COLUMN_FIXED);
  gtk_tree_view_column_set_fixed_width(column, 16);
  gtk_tree_view_column_pack_start(column, icon, FALSE);
  gtk_tree_view_column_add_attribute(column, icon, "pixbuf", 0);
  GtkCellRenderer* key = gtk_cell_renderer_text_new();
  gtk_tree_view_column_pack_start(column, key, TRUE);
  gtk_tree_view_column_add_attribute(column, key, "text", 1);
  GtkCellRenderer* value = gtk_cell_renderer_text_new();
  gtk_tree_view_column_pack_start(column, value, FALSE);
  gtk_tree_view_column_add_attribute(column, value, "text", 2);
  (void)gtk_tree_view_append_column(view_, column);
  GtkTreeStore* store = gtk_tree_store_new(3, GDK_TYPE_PIXBUF, G_TYPE_STRING, G_TYPE_STRING);
  gtk_tree_view_set_model(view_, GTK_TREE_MODEL(store));
  g_object_unref(store);
  return true;
}

// Appends a row as the last child of parent, or at the top level when parent is null, and leaves
// its position in iter so that the caller can hang children under it.
bool CTreeView::InsertItem(GtkTreeIter* parent, GtkTreeIter* iter, const char* iconRelPath,
                           const char* text, u32 id, u32 level) {
  if (text == nullptr || iter == nullptr || iconRelPath == nullptr) return false;
  GtkTreeStore* store = Store();
  if (store == nullptr) return false;
  GdkPixbuf* icon = LoadIcon(iconRelPath);
  // The icon is loaded before the append, so a missing image leaves no empty row behind.
  if (icon == nullptr) return false;
  gtk_tree_store_append(store, iter, parent);
  gtk_tree_store_set(store, iter, KV_TREE_ICON, icon, KV_TREE_TEXT, text, KV_TREE_ID,
                     static_cast<gint>(id), KV_TREE_LEVEL, static_cast<gint>(level), -1);
  g_object_unref(icon);
  // A new child would stay hidden under a collapsed parent, so the whole tree is expanded on every
  // insertion; rows the user had collapsed open again.
  gtk_tree_view_expand_all(view_);
  return true;
}

bool CTreeView::InsertItemKV(GtkTreeIter* parent, GtkTreeIter* iter, const char* iconRelPath,
                             const char* key, const char* value) {
  if (iter == nullptr || iconRelPath == nullptr || key == nullptr || value == nullptr) return false;
  GtkTreeStore* store = Store();
  if (store == nullptr) return false;
  GdkPixbuf* icon = LoadIcon(iconRelPath);
  if (icon == nullptr) return false;
  gtk_tree_store_append(store, iter, parent);
  gtk_tree_store_set(store, iter, 0, icon, 1, key, 2, value, -1);
  g_object_unref(icon);
  return true;
}

bool CTreeView::DeleteAllItems() {
  GtkTreeStore* store = Store();
  if (store == nullptr) return false;
  gtk_tree_store_clear(store);
  return true;
}

bool CTreeView::GetSelectedIter(GtkTreeIter* iter) {
  if (view_ == nullptr || iter == nullptr) return false;
  return gtk_tree_selection_get_selected(gtk_tree_view_get_selection(view_), nullptr, iter) == TRUE;
}

bool CTreeView::GetSelectedItemText(char* out, u32 capacity) {
  GtkTreeIter iter;
  return GetSelectedIter(&iter) && GetTextData(&iter, KV_TREE_TEXT, out, capacity);
}

bool CTreeView::GetSelectedItemId(u32* out) {
  GtkTreeIter iter;
  return GetSelectedIter(&iter) && GetIntegerData(&iter, KV_TREE_ID, out);
}

bool CTreeView::SetSelectedItem(GtkTreeIter* iter) {
  if (view_ == nullptr || iter == nullptr) return false;
  gtk_tree_selection_select_iter(gtk_tree_view_get_selection(view_), iter);
  return true;
}

// The signal belongs to the view's selection object, not to the view, so SetEvent cannot reach it,
// and the handler gets a GtkTreeSelection as its first argument.
bool CTreeView::SetSelectedChangeEnvent(GCallback handler, void* data) {
  if (view_ == nullptr || handler == nullptr) return false;
  return g_signal_connect(gtk_tree_view_get_selection(view_), "changed", handler, data) != 0;
}

bool CTreeView::SetEvent(const char* signal, GCallback handler, void* data) {
  if (view_ == nullptr || signal == nullptr || handler == nullptr) return false;
  return g_signal_connect(view_, signal, handler, data) != 0;
}

bool CTreeView::GetFirstIter(GtkTreeIter* out) {
  GtkTreeStore* store = Store();
  return store != nullptr && out != nullptr &&
         gtk_tree_model_get_iter_first(GTK_TREE_MODEL(store), out) == TRUE;
}

// Moves iter in place to the next sibling and does not descend into children. At the last sibling
// GTK makes iter invalid, so a caller that still needs the row keeps a copy.
bool CTreeView::GetNextIter(GtkTreeIter* iter) {
  GtkTreeStore* store = Store();
  return store != nullptr && iter != nullptr &&
         gtk_tree_model_iter_next(GTK_TREE_MODEL(store), iter) == TRUE;
}

// A null parent gives the first top-level row.
bool CTreeView::GetChildernIter(GtkTreeIter* parent, GtkTreeIter* child) {
  GtkTreeStore* store = Store();
  return store != nullptr && child != nullptr &&
         gtk_tree_model_iter_children(GTK_TREE_MODEL(store), child, parent) == TRUE;
}

// Here parent is the output and child the input; a top-level row has no parent and gives false.
bool CTreeView::GetParentIter(GtkTreeIter* parent, GtkTreeIter* child) {
  GtkTreeStore* store = Store();
  return store != nullptr && parent != nullptr && child != nullptr &&
         gtk_tree_model_iter_parent(GTK_TREE_MODEL(store), parent, child) == TRUE;
}

bool CTreeView::GetIntegerData(GtkTreeIter* iter, u32 column, u32* out) {
  GtkTreeStore* store = Store();
  if (store == nullptr || iter == nullptr || out == nullptr) return false;
  GtkTreeModel* model = GTK_TREE_MODEL(store);
  // gtk_tree_model_get writes through the pointer in the column's own type, so without this test a
  // text column would write a pointer into a gint.
  if (column >= static_cast<u32>(gtk_tree_model_get_n_columns(model)) ||
      gtk_tree_model_get_column_type(model, static_cast<gint>(column)) != G_TYPE_INT)
    return false;
  // Ids are stored as gint and cast back without losing a bit: 0xFFFFFFFF is kept as -1 and comes
  // out as 4294967295.
  gint value = 0;
  gtk_tree_model_get(model, iter, static_cast<gint>(column), &value, -1);
  *out = static_cast<u32>(value);
  return true;
}

bool CTreeView::GetTextData(GtkTreeIter* iter, u32 column, char* out, u32 capacity) {
  GtkTreeStore* store = Store();
  if (store == nullptr || iter == nullptr || out == nullptr) return false;
  GtkTreeModel* model = GTK_TREE_MODEL(store);
  if (column >= static_cast<u32>(gtk_tree_model_get_n_columns(model)) ||
      gtk_tree_model_get_column_type(model, static_cast<gint>(column)) != G_TYPE_STRING)
    return false;
  gchar* text = nullptr;
  // The model hands out a newly allocated copy, freed below whether or not it fitted. A cell
  // without text gives null, which CopyFitting refuses.
  gtk_tree_model_get(model, iter, static_cast<gint>(column), &text, -1);
  const bool copied = CopyFitting(text, out, capacity);
  g_free(text);
  return copied;
}

// True means that a row was selected, not that anything moved: on a leaf the expand call does
// nothing. Expanding opens one level of children only.
bool CTreeView::ExpandOrCollapseSelectedRow(GtkTreeView* view) {
  GtkTreePath* path = SelectedPath(view);
  if (path == nullptr) return false;
  if (gtk_tree_view_row_expanded(view, path))
    (void)gtk_tree_view_collapse_row(view, path);
  else
    (void)gtk_tree_view_expand_row(view, path, FALSE);
  gtk_tree_path_free(path);
  return true;
}

// False means either that the row has children or that nothing is selected, so the result alone
// does not tell the two apart.
bool CTreeView::SelectedRowIsLeaf(GtkTreeView* view) {
  if (view == nullptr) return false;
  GtkTreeModel* model = nullptr;
  GtkTreeIter iter;
  if (!gtk_tree_selection_get_selected(gtk_tree_view_get_selection(view), &model, &iter)) return false;
  return gtk_tree_model_iter_has_child(model, &iter) == FALSE;
}

bool CTreeView::SetScrollToSelectPath() {
  GtkTreePath* path = SelectedPath(view_);
  if (path == nullptr) return false;
  // Without alignment GTK scrolls by the least amount that brings the row into view and ignores
  // the two zeros; a null column leaves the horizontal position alone.
  gtk_tree_view_scroll_to_cell(view_, path, nullptr, FALSE, 0, 0);
  gtk_tree_path_free(path);
  return true;
}

bool CTreeView::RestScrollBar() {
  if (view_ == nullptr) return false;
  gtk_tree_view_scroll_to_point(view_, 1, 1);
  return true;
}

bool CComboBox::Create(GtkBuilder* builder, const char* id) {
  if (builder == nullptr || id == nullptr) return false;
  GObject* object = gtk_builder_get_object(builder, id);
  if (object == nullptr || !GTK_IS_COMBO_BOX(object)) return false;
  combo_ = GTK_COMBO_BOX(object);
  GtkTreeModel* model = gtk_combo_box_get_model(combo_);
  // A combo box from the builder may come without a model. It then gets text in column 0 and id in
  // column 1, the layout InsertItem and GetSelectedItemId rely on.
  if (model == nullptr) {
    GtkTreeStore* list = gtk_tree_store_new(2, G_TYPE_STRING, G_TYPE_INT);
    gtk_combo_box_set_model(combo_, GTK_TREE_MODEL(list));
    g_object_unref(list);
    // The store outlives the unref because the combo box holds a reference to it.
    model = GTK_TREE_MODEL(list);
  }
  if (!GTK_IS_TREE_STORE(model)) return false;
  list_ = GTK_TREE_STORE(model);
  renderer_ = gtk_cell_renderer_text_new();
  gtk_cell_layout_pack_start(GTK_CELL_LAYOUT(combo_), renderer_, TRUE);
  gtk_cell_layout_add_attribute(GTK_CELL_LAYOUT(combo_), renderer_, "text", 0);
  (void)SetFont("Sans", 9);
  GdkColor white;
  if (gdk_color_parse("White", &white)) gtk_widget_modify_bg(GTK_WIDGET(combo_), GTK_STATE_NORMAL, &white);
  return true;
}

bool CComboBox::InsertItem(const char* text, u32 id) {
  if (list_ == nullptr || text == nullptr) return false;
  GtkTreeIter iter;
  gtk_tree_store_append(list_, &iter, nullptr);
  gtk_tree_store_set(list_, &iter, 0, text, 1, static_cast<gint>(id), -1);
  // Each insertion makes the first entry current again, so a call of SetSelectItem belongs after
  // the last insertion.
  gtk_combo_box_set_active(combo_, 0);
  return true;
}

bool CComboBox::GetSelectedItemId(u32* out) {
  GtkTreeIter iter;
  if (combo_ == nullptr || out == nullptr || !gtk_combo_box_get_active_iter(combo_, &iter)) return false;
  gint id = 0;
  gtk_tree_model_get(GTK_TREE_MODEL(list_), &iter, 1, &id, -1);
  *out = static_cast<u32>(id);
  return true;
}

bool CComboBox::SetChangeEnvent(GCallback handler, void* data) {
  if (combo_ == nullptr || handler == nullptr) return false;
  return g_signal_connect(combo_, "changed", handler, data) != 0;
}

bool CComboBox::SetFont(const char* family, u32 points) {
  if (renderer_ == nullptr || family == nullptr) return false;
  PangoFontDescription* font = NewFont(family, points);
  if (font == nullptr) return false;
  g_object_set(renderer_, "font-desc", font, nullptr);
  pango_font_description_free(font);
  return true;
}

bool CComboBox::SetSelectItem(u32 index) {
  if (combo_ == nullptr) return false;
  gtk_combo_box_set_active(combo_, static_cast<gint>(index));
  return true;
}

CToolTips::~CToolTips() {
  if (tips_ != nullptr) g_object_unref(tips_);
}

bool CToolTips::Create() {
  // The group lives as long as this object: a second Create keeps it.
  if (tips_ != nullptr) return true;
  // The new group carries a floating reference; sinking it below makes it this object's own, which
  // the destructor drops.
  tips_ = gtk_tooltips_new();
  if (tips_ == nullptr) return false;
  (void)g_object_ref_sink(tips_);
  gtk_tooltips_set_delay(tips_, 100);
  return true;
}

bool CToolTips::SetTip(GtkBuilder* builder, const char* id, const char* text) {
  if (tips_ == nullptr || builder == nullptr || id == nullptr) return false;
  GObject* object = gtk_builder_get_object(builder, id);
  if (object == nullptr || !GTK_IS_WIDGET(object)) return false;
  gtk_tooltips_set_tip(tips_, GTK_WIDGET(object), text, nullptr);
  return true;
}

bool CTrayIcon::Creat(const char* relIconPath) {
  char path[KV_MGR_PATH_MAX];
  if (!MakeResourcePath(relIconPath, path)) return false;
  icon_ = gtk_status_icon_new_from_file(path);
  if (icon_ == nullptr) return false;
  // The popup handler receives this menu as its data, so entries added later by AddMenuItem appear
  // without connecting again.
  menu_ = GTK_MENU(gtk_menu_new());
  (void)g_signal_connect(icon_, "popup-menu", G_CALLBACK(OnPopupMenu), menu_);
  return true;
}

bool CTrayIcon::SetTip(const char* text) {
  if (icon_ == nullptr || text == nullptr) return false;
  gtk_status_icon_set_tooltip_text(icon_, text);
  return true;
}

bool CTrayIcon::SetEnvent(const char* signal, GCallback handler, void* data) {
  if (icon_ == nullptr || signal == nullptr || handler == nullptr) return false;
  return g_signal_connect(icon_, signal, handler, data) != 0;
}

// Entries are prepended, so the last one added stands at the top: adding A and then B shows B
// above A. A null handler gives an entry that does nothing.
bool CTrayIcon::AddMenuItem(const char* label, GCallback handler, void* data) {
  if (menu_ == nullptr || label == nullptr) return false;
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  if (handler != nullptr) (void)g_signal_connect(item, "activate", handler, data);
  gtk_menu_shell_prepend(GTK_MENU_SHELL(menu_), item);
  // New widgets start hidden, and popping up the menu does not show its entries.
  gtk_widget_show(item);
  return true;
}

// gtk_status_icon_position_menu expects the status icon as its data, which is why icon follows it.
// Button and time come from the signal so that GTK can tie the popup to the click.
void CTrayIcon::OnPopupMenu(GtkStatusIcon* icon, guint button, guint time, gpointer menu) {
  gtk_menu_popup(GTK_MENU(menu), nullptr, nullptr, gtk_status_icon_position_menu, icon, button, time);
}
