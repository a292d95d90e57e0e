// The window definitions of the manager tool. Layouts are GtkFixed
// containers with absolute positions; no definition connects a signal (the
// windows connect theirs in code) and none carries a title.
#include "KvMgrGladeSet.h"

namespace {

// 0: the main window: logo, the device tree and the column of ten buttons.
const char kMainWindow[] = R"KVUI(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="2.16"/>
  <object class="GtkListStore" id="liststore1">
    <columns>
      <column type="gchararray"/>
    </columns>
  </object>
  <object class="GtkWindow" id="WINDOW_MAIN">
    <property name="border_width">2</property>
    <property name="modal">True</property>
    <property name="window_position">center-always</property>
    <property name="default_width">490</property>
    <property name="default_height">500</property>
    <property name="resizable">False</property>
    <child>
      <object class="GtkFixed" id="FIXED_MAIN">
        <property name="visible">True</property>
        <child>
          <object class="GtkImage" id="IMAGE_LOGO">
            <property name="width_request">440</property>
            <property name="height_request">93</property>
            <property name="visible">True</property>
          </object>
          <packing>
            <property name="x">1</property>
            <property name="y">1</property>
          </packing>
        </child>
        <child>
          <object class="GtkFrame" id="FRAM_MAIN">
            <property name="width_request">440</property>
            <property name="height_request">345</property>
            <property name="visible">True</property>
            <property name="label_xalign">0.05</property>
            <property name="shadow_type">in</property>
            <child>
              <object class="GtkAlignment" id="alignment2">
                <property name="visible">True</property>
                <property name="xalign">0</property>
                <property name="yalign">0</property>
                <child>
                  <object class="GtkFixed" id="fixed1">
                    <property name="visible">True</property>
                    <child>
                      <object class="GtkScrolledWindow" id="SCROLLED_WINDOW">
                        <property name="width_request">278</property>
                        <property name="height_request">320</property>
                        <property name="visible">True</property>
                        <property name="border_width">1</property>
                        <property name="resize_mode">queue</property>
                        <property name="hscrollbar_policy">automatic</property>
                        <property name="vscrollbar_policy">automatic</property>
                        <property name="shadow_type">in</property>
                        <child>
                          <object class="GtkTreeView" id="TREEVIEW_DEV_INFO">
                            <property name="visible">True</property>
                            <property name="can_focus">False</property>
                            <property name="has_tooltip">True</property>
                            <property name="headers_visible">False</property>
                            <property name="show_expanders">True</property>
                            <property name="level_indentation">0</property>
                            <property name="enable_tree_lines">True</property>
                            <property name="tooltip_column">1</property>
                          </object>
                        </child>
                      </object>
                    </child>
                    <child>
                      <object class="GtkVButtonBox" id="BUTTON_BOX">
                        <property name="width_request">147</property>
                        <property name="height_request">320</property>
                        <property name="visible">True</property>
                        <property name="orientation">vertical</property>
                        <property name="spacing">100</property>
                        <property name="homogeneous">True</property>
                        <property name="layout_style">edge</property>
                        <child>
                          <object class="GtkButton" id="BUTTON_0">
                            <property name="label">BUTTON_0</property>
                            <property name="visible">True</property>
                          </object>
                          <packing>
                            <property name="expand">False</property>
                            <property name="fill">False</property>
                            <property name="position">0</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_1">
                            <property name="label">BUTTON_1</property>
                            <property name="visible">True</property>
                          </object>
                          <packing>
                            <property name="expand">False</property>
                            <property name="fill">False</property>
                            <property name="position">1</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_2">
                            <property name="label">BUTTON_2</property>
                            <property name="visible">True</property>
                            <property name="can_focus">True</property>
                            <property name="can_default">True</property>
                            <property name="receives_default">True</property>
                          </object>
                          <packing>
                            <property name="expand">False</property>
                            <property name="fill">False</property>
                            <property name="position">2</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_3">
                            <property name="label">BUTTON_3</property>
                            <property name="visible">True</property>
                            <property name="can_focus">True</property>
                            <property name="can_default">True</property>
                            <property name="receives_default">True</property>
                          </object>
                          <packing>
                            <property name="expand">False</property>
                            <property name="fill">False</property>
                            <property name="position">3</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_4">
                            <property name="label">BUTTON_4</property>
                            <property name="visible">True</property>
                            <property name="can_focus">True</property>
                            <property name="can_default">True</property>
                            <property name="receives_default">True</property>
                          </object>
                          <packing>
                            <property name="expand">False</property>
                            <property name="fill">False</property>
                            <property name="position">4</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_5">
                            <property name="label">BUTTON_5</property>
                            <property name="visible">True</property>
                            <property name="can_focus">True</property>
                            <property name="can_default">True</property>
                            <property name="receives_default">True</property>
                          </object>
                          <packing>
                            <property name="expand">False</property>
                            <property name="fill">False</property>
                            <property name="position">5</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_6">
                            <property name="label">BUTTON_6</property>
                            <property name="visible">True</property>
                            <property name="can_focus">True</property>
                            <property name="can_default">True</property>
                            <property name="receives_default">True</property>
                          </object>
                          <packing>
                            <property name="expand">False</property>
                            <property name="fill">False</property>
                            <property name="position">6</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_7">
                            <property name="label">BUTTON_7</property>
                            <property name="visible">True</property>
                            <property name="can_focus">True</property>
                            <property name="can_default">True</property>
                            <property name="receives_default">True</property>
                          </object>
                          <packing>
                            <property name="expand">False</property>
                            <property name="fill">False</property>
                            <property name="position">7</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_8">
                            <property name="label">BUTTON_8</property>
                            <property name="visible">True</property>
                            <property name="can_focus">True</property>
                            <property name="can_default">True</property>
                            <property name="receives_default">True</property>
                          </object>
                          <packing>
                            <property name="expand">False</property>
                            <property name="fill">False</property>
                            <property name="position">8</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_9">
                            <property name="label">BUTTON_9</property>
                            <property name="visible">True</property>
                            <property name="can_focus">True</property>
                            <property name="can_default">True</property>
                            <property name="receives_default">True</property>
                          </object>
                          <packing>
                            <property name="expand">False</property>
                            <property name="fill">False</property>
                            <property name="position">9</property>
                          </packing>
                        </child>
                      </object>
                      <packing>
                        <property name="x">286</property>
                      </packing>
                    </child>
                  </object>
                </child>
              </object>
            </child>
            <child type="label">
              <object class="GtkLabel" id="FRAM_LABEL">
                <property name="visible">True</property>
                <property name="label">&lt;b&gt;frame1&lt;/b&gt;</property>
                <property name="use_markup">True</property>
              </object>
            </child>
          </object>
          <packing>
            <property name="x">1</property>
            <property name="y">109</property>
          </packing>
        </child>
      </object>
    </child>
  </object>
</interface>
)KVUI";

// 1: device information: two six-row tables of five label pairs.
const char kDeviceInfo[] = R"KVUI(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="2.16"/>
  <object class="GtkWindow" id="WINDOW_MAIN">
    <property name="width_request">560</property>
    <property name="height_request">260</property>
    <property name="resizable">False</property>
    <property name="window_position">center-always</property>
    <child>
      <object class="GtkFixed" id="fixed1">
        <property name="visible">True</property>
        <child>
          <object class="GtkFrame" id="frame1">
            <property name="width_request">550</property>
            <property name="height_request">280</property>
            <property name="visible">True</property>
            <property name="shadow_type">in</property>
            <child>
              <object class="GtkAlignment" id="alignment1">
                <property name="visible">True</property>
                <child>
                  <object class="GtkFixed" id="fixed2">
                    <property name="visible">True</property>
                    <child>
                      <object class="GtkTable" id="table1">
                        <property name="width_request">150</property>
                        <property name="height_request">255</property>
                        <property name="visible">True</property>
                        <property name="n_rows">6</property>
                        <property name="homogeneous">True</property>
                        <child>
                          <object class="GtkLabel" id="SYS_VERSION_LABEL">
                            <property name="visible">True</property>
                            <property name="xalign">1</property>
                            <property name="label">系统版本：</property>
                            <property name="justify">right</property>
                            <property name="single_line_mode">True</property>
                          </object>
                          <packing>
                            <property name="top_attach">0</property>
                            <property name="bottom_attach">1</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkLabel" id="MANAGER_TOOL_VERSION_LABEL">
                            <property name="visible">True</property>
                            <property name="xalign">1</property>
                            <property name="label">管理工具版本：</property>
                          </object>
                          <packing>
                            <property name="top_attach">1</property>
                            <property name="bottom_attach">2</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkLabel" id="USBKEY_STATUS_LABEL">
                            <property name="visible">True</property>
                            <property name="xalign">1</property>
                            <property name="label">USBKEY链接状态：</property>
                          </object>
                          <packing>
                            <property name="top_attach">2</property>
                            <property name="bottom_attach">3</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkLabel" id="USBKEY_SERIAL_NUM_LABEL">
                            <property name="visible">True</property>
                            <property name="xalign">1</property>
                            <property name="label">USBKEY序列号：</property>
                          </object>
                          <packing>
                            <property name="top_attach">3</property>
                            <property name="bottom_attach">4</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkLabel" id="PIN_REMAINDER_LABEL">
                            <property name="visible">True</property>
                            <property name="xalign">1</property>
                            <property name="label">PIN码错误重试次数：</property>
                          </object>
                          <packing>
                            <property name="top_attach">4</property>
                            <property name="bottom_attach">5</property>
                          </packing>
                        </child>
                      </object>
                      <packing>
                        <property name="x">50</property>
                        <property name="y">5</property>
                      </packing>
                    </child>
                    <child>
                      <object class="GtkTable" id="table2">
                        <property name="width_request">343</property>
                        <property name="height_request">255</property>
                        <property name="visible">True</property>
                        <property name="n_rows">6</property>
                        <property name="homogeneous">True</property>
                        <child>
                          <object class="GtkLabel" id="SYS_VERSION_TEXT">
                            <property name="visible">True</property>
                            <property name="xalign">0</property>
                          </object>
                          <packing>
                            <property name="top_attach">0</property>
                            <property name="bottom_attach">1</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkLabel" id="MANAGER_TOOL_VERSION_TEXT">
                            <property name="visible">True</property>
                            <property name="xalign">0</property>
                          </object>
                          <packing>
                            <property name="top_attach">1</property>
                            <property name="bottom_attach">2</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkLabel" id="USBKEY_STATUS_TEXT">
                            <property name="visible">True</property>
                            <property name="xalign">0</property>
                          </object>
                          <packing>
                            <property name="top_attach">2</property>
                            <property name="bottom_attach">3</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkLabel" id="USBKEY_SERIAL_NUM_TEXT">
                            <property name="visible">True</property>
                            <property name="xalign">0</property>
                          </object>
                          <packing>
                            <property name="top_attach">3</property>
                            <property name="bottom_attach">4</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkLabel" id="PIN_REMAINDER_TEXT">
                            <property name="visible">True</property>
                            <property name="xalign">0</property>
                          </object>
                          <packing>
                            <property name="top_attach">4</property>
                            <property name="bottom_attach">5</property>
                          </packing>
                        </child>
                      </object>
                      <packing>
                        <property name="x">200</property>
                        <property name="y">5</property>
                      </packing>
                    </child>
                  </object>
                </child>
              </object>
            </child>
            <child type="label">
              <object class="GtkLabel" id="label1">
                <property name="visible">True</property>
                <property name="label">基本信息</property>
                <property name="use_markup">True</property>
              </object>
            </child>
          </object>
          <packing>
            <property name="x">5</property>
            <property name="y">5</property>
          </packing>
        </child>
      </object>
    </child>
  </object>
</interface>
)KVUI";

// 2: fingerprint manager: the two hands with their finger buttons, and the
// operations.
const char kFingerprint[] = R"KVUI(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="2.16"/>
  <object class="GtkWindow" id="WINDOW_MAIN">
    <property name="width_request">708</property>
    <property name="height_request">400</property>
    <property name="border_width">2</property>
    <property name="resizable">False</property>
    <property name="window_position">center-always</property>
    <child>
      <object class="GtkFixed" id="fixed1">
        <property name="visible">True</property>
        <child>
          <object class="GtkFrame" id="frame1">
            <property name="width_request">528</property>
            <property name="height_request">380</property>
            <property name="visible">True</property>
            <property name="shadow_type">out</property>
            <child>
              <object class="GtkAlignment" id="alignment1">
                <property name="visible">True</property>
                <child>
                  <object class="GtkFixed" id="fixed2">
                    <property name="visible">True</property>
                    <child>
                      <object class="GtkTable" id="table1">
                        <property name="width_request">195</property>
                        <property name="height_request">39</property>
                        <property name="visible">True</property>
                        <property name="n_columns">5</property>
                        <property name="homogeneous">True</property>
                        <child>
                          <object class="GtkButton" id="BUTTON_FP1">
                            <property name="visible">True</property>
                            <property name="can_focus">False</property>
                            <property name="focus_on_click">False</property>
                            <property name="receives_default">False</property>
                            <property name="relief">none</property>
                          </object>
                          <packing>
                            <property name="left_attach">0</property>
                            <property name="right_attach">1</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_FP2">
                            <property name="visible">True</property>
                            <property name="can_focus">False</property>
                            <property name="focus_on_click">False</property>
                            <property name="receives_default">False</property>
                            <property name="relief">none</property>
                          </object>
                          <packing>
                            <property name="left_attach">1</property>
                            <property name="right_attach">2</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_FP3">
                            <property name="visible">True</property>
                            <property name="can_focus">False</property>
                            <property name="focus_on_click">False</property>
                            <property name="receives_default">False</property>
                            <property name="relief">none</property>
                          </object>
                          <packing>
                            <property name="left_attach">2</property>
                            <property name="right_attach">3</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_FP4">
                            <property name="visible">True</property>
                            <property name="can_focus">False</property>
                            <property name="focus_on_click">False</property>
                            <property name="receives_default">False</property>
                            <property name="relief">none</property>
                          </object>
                          <packing>
                            <property name="left_attach">3</property>
                            <property name="right_attach">4</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_FP5">
                            <property name="visible">True</property>
                            <property name="can_focus">False</property>
                            <property name="focus_on_click">False</property>
                            <property name="receives_default">False</property>
                            <property name="relief">none</property>
                          </object>
                          <packing>
                            <property name="left_attach">4</property>
                            <property name="right_attach">5</property>
                          </packing>
                        </child>
                      </object>
                      <packing>
                        <property name="x">30</property>
                        <property name="y">20</property>
                      </packing>
                    </child>
                    <child>
                      <object class="GtkImage" id="LEFT_HAND_IMAGE">
                        <property name="width_request">220</property>
                        <property name="height_request">286</property>
                        <property name="visible">True</property>
                      </object>
                      <packing>
                        <property name="x">30</property>
                        <property name="y">62</property>
                      </packing>
                    </child>
                    <child>
                      <object class="GtkTable" id="table2">
                        <property name="width_request">195</property>
                        <property name="height_request">39</property>
                        <property name="visible">True</property>
                        <property name="n_columns">5</property>
                        <property name="homogeneous">True</property>
                        <child>
                          <object class="GtkButton" id="BUTTON_FP6">
                            <property name="visible">True</property>
                            <property name="can_focus">False</property>
                            <property name="focus_on_click">False</property>
                            <property name="receives_default">False</property>
                            <property name="relief">none</property>
                          </object>
                          <packing>
                            <property name="left_attach">0</property>
                            <property name="right_attach">1</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_FP7">
                            <property name="visible">True</property>
                            <property name="can_focus">False</property>
                            <property name="focus_on_click">False</property>
                            <property name="receives_default">False</property>
                            <property name="relief">none</property>
                          </object>
                          <packing>
                            <property name="left_attach">1</property>
                            <property name="right_attach">2</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_FP8">
                            <property name="visible">True</property>
                            <property name="can_focus">False</property>
                            <property name="focus_on_click">False</property>
                            <property name="receives_default">False</property>
                            <property name="relief">none</property>
                          </object>
                          <packing>
                            <property name="left_attach">2</property>
                            <property name="right_attach">3</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_FP9">
                            <property name="visible">True</property>
                            <property name="can_focus">False</property>
                            <property name="focus_on_click">False</property>
                            <property name="receives_default">False</property>
                            <property name="relief">none</property>
                          </object>
                          <packing>
                            <property name="left_attach">3</property>
                            <property name="right_attach">4</property>
                          </packing>
                        </child>
                        <child>
                          <object class="GtkButton" id="BUTTON_FP10">
                            <property name="visible">True</property>
                            <property name="can_focus">False</property>
                            <property name="focus_on_click">False</property>
                            <property name="receives_default">False</property>
                            <property name="relief">none</property>
                          </object>
                          <packing>
                            <property name="left_attach">4</property>
                            <property name="right_attach">5</property>
                          </packing>
                        </child>
                      </object>
                      <packing>
                        <property name="x">305</property>
                        <property name="y">20</property>
                      </packing>
                    </child>
                    <child>
                      <object class="GtkImage" id="RIGHT_HAND_IMAGE">
                        <property name="width_request">220</property>
                        <property name="height_request">286</property>
                        <property name="visible">True</property>
                      </object>
                      <packing>
                        <property name="x">290</property>
                        <property name="y">62</property>
                      </packing>
                    </child>
                  </object>
                </child>
              </object>
            </child>
            <child type="label">
              <object class="GtkLabel" id="FP_MANAGER_FRAM_INFO_LABEL">
                <property name="visible">True</property>
                <property name="label">指纹信息</property>
                <property name="use_markup">True</property>
              </object>
            </child>
          </object>
          <packing>
            <property name="x">12</property>
            <property name="y">10</property>
          </packing>
        </child>
        <child>
          <object class="GtkFrame" id="frame2">
            <property name="width_request">145</property>
            <property name="height_request">380</property>
            <property name="visible">True</property>
            <property name="shadow_type">out</property>
            <child>
              <object class="GtkAlignment" id="alignment2">
                <property name="visible">True</property>
                <child>
                  <object class="GtkFixed" id="fixed3">
                    <property name="visible">True</property>
                    <child>
                      <object class="GtkComboBox" id="USER_TYPE_COMBOBX">
                        <property name="width_request">130</property>
                        <property name="height_request">30</property>
                        <property name="visible">True</property>
                        <property name="can_focus">False</property>
                        <property name="focus_on_click">False</property>
                        <property name="has_frame">False</property>
                      </object>
                      <packing>
                        <property name="x">5</property>
                        <property name="y">10</property>
                      </packing>
                    </child>
                    <child>
                      <object class="GtkVBox" id="vbox2">
                        <property name="width_request">100</property>
                        <property name="height_request">60</property>
                        <property name="visible">True</property>
                        <child>
                          <object class="GtkLabel" id="MAX_RETRY_LABEL">
                            <property name="visible">True</property>
                            <property name="label">最大尝试次数：</property>
                          </object>
                        </child>
                        <child>
                          <object class="GtkLabel" id="REMAINDE_TIMES_LABEL">
                            <property name="visible">True</property>
                            <property name="label">剩余尝试次数：</property>
                          </object>
                        </child>
                      </object>
                      <packing>
                        <property name="x">5</property>
                        <property name="y">50</property>
                      </packing>
                    </child>
                    <child>
                      <object class="GtkVBox" id="vbox3">
                        <property name="width_request">30</property>
                        <property name="height_request">60</property>
                        <property name="visible">True</property>
                        <child>
                          <object class="GtkLabel" id="MAX_RETRY_TEXT">
                            <property name="visible">True</property>
                            <property name="label">00</property>
                          </object>
                        </child>
                        <child>
                          <object class="GtkLabel" id="REMAINDE_TIMES_TEXT">
                            <property name="visible">True</property>
                            <property name="label">00</property>
                          </object>
                        </child>
                      </object>
                      <packing>
                        <property name="x">98</property>
                        <property name="y">50</property>
                      </packing>
                    </child>
                    <child>
                      <object class="GtkButton" id="BUTTON_DEL_ALL_FINGER_PRINT">
                        <property name="label">删除所有指纹</property>
                        <property name="width_request">130</property>
                        <property name="height_request">30</property>
                        <property name="visible">True</property>
                        <property name="can_focus">True</property>
                        <property name="focus_on_click">False</property>
                        <property name="receives_default">True</property>
                      </object>
                      <packing>
                        <property name="x">5</property>
                        <property name="y">140</property>
                      </packing>
                    </child>
                    <child>
                      <object class="GtkButton" id="BUTTON_VERIFY_FINGER_PRINT">
                        <property name="label">验证指纹</property>
                        <property name="width_request">130</property>
                        <property name="height_request">30</property>
                        <property name="visible">True</property>
                        <property name="can_focus">True</property>
                        <property name="focus_on_click">False</property>
                        <property name="receives_default">True</property>
                      </object>
                      <packing>
                        <property name="x">5</property>
                        <property name="y">220</property>
                      </packing>
                    </child>
                    <child>
                      <object class="GtkButton" id="BUTTON_UNLOCK_FINGER_PRINT">
                        <property name="label">解锁指纹</property>
                        <property name="width_request">130</property>
                        <property name="height_request">30</property>
                        <property name="visible">True</property>
                        <property name="can_focus">True</property>
                        <property name="focus_on_click">False</property>
                        <property name="receives_default">True</property>
                      </object>
                      <packing>
                        <property name="x">5</property>
                        <property name="y">300</property>
                      </packing>
                    </child>
                  </object>
                </child>
              </object>
            </child>
            <child type="label">
              <object class="GtkLabel" id="FP_MANAGER_FRAM_OPERATION_LABEL">
                <property name="visible">True</property>
                <property name="label">指纹操作</property>
                <property name="use_markup">True</property>
              </object>
            </child>
          </object>
          <packing>
            <property name="x">550</property>
            <property name="y">10</property>
          </packing>
        </child>
      </object>
    </child>
  </object>
</interface>
)KVUI";

// 3: certificate details: the general page and the details page.
const char kCertDetails[] = R"KVUI(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="2.16"/>
  <object class="GtkWindow" id="WINDOW_MAIN">
    <property name="width_request">460</property>
    <property name="height_request">420</property>
    <property name="resizable">False</property>
    <property name="modal">True</property>
    <property name="window_position">center-always</property>
    <child>
      <object class="GtkFixed" id="fixed1">
        <property name="width_request">460</property>
        <property name="visible">True</property>
        <child>
          <object class="GtkNotebook" id="NOTE_BOOK">
            <property name="width_request">450</property>
            <property name="height_request">405</property>
            <property name="visible">True</property>
            <property name="can_focus">False</property>
            <property name="tab_hborder">0</property>
            <property name="tab_vborder">0</property>
            <child>
              <object class="GtkFixed" id="fixed2">
                <property name="visible">True</property>
                <child>
                  <object class="GtkImage" id="CERT_LOGO">
                    <property name="width_request">440</property>
                    <property name="height_request">100</property>
                    <property name="visible">True</property>
                  </object>
                  <packing>
                    <property name="y">5</property>
                  </packing>
                </child>
                <child>
                  <object class="GtkFrame" id="frame2">
                    <property name="width_request">406</property>
                    <property name="height_request">210</property>
                    <property name="visible">True</property>
                    <property name="shadow_type">out</property>
                    <child>
                      <object class="GtkAlignment" id="alignment2">
                        <property name="visible">True</property>
                        <child>
                          <object class="GtkFixed" id="fixed3">
                            <property name="visible">True</property>
                            <child>
                              <object class="GtkLabel" id="SUBJECT_LABEL">
                                <property name="width_request">100</property>
                                <property name="height_request">30</property>
                                <property name="visible">True</property>
                                <property name="xalign">1</property>
                                <property name="label">颁发给：</property>
                              </object>
                              <packing>
                                <property name="x">10</property>
                                <property name="y">20</property>
                              </packing>
                            </child>
                            <child>
                              <object class="GtkLabel" id="ISSURE_LABEL">
                                <property name="width_request">100</property>
                                <property name="height_request">30</property>
                                <property name="visible">True</property>
                                <property name="xalign">1</property>
                                <property name="label">颁发者：</property>
                              </object>
                              <packing>
                                <property name="x">10</property>
                                <property name="y">80</property>
                              </packing>
                            </child>
                            <child>
                              <object class="GtkLabel" id="VALIDITY_LABEL">
                                <property name="width_request">100</property>
                                <property name="height_request">30</property>
                                <property name="visible">True</property>
                                <property name="xalign">1</property>
                                <property name="label">有效日期：</property>
                              </object>
                              <packing>
                                <property name="x">10</property>
                                <property name="y">140</property>
                              </packing>
                            </child>
                            <child>
                              <object class="GtkLabel" id="SUBJECT_LABEL_TEXT">
                                <property name="width_request">340</property>
                                <property name="height_request">30</property>
                                <property name="visible">True</property>
                                <property name="xalign">0</property>
                                <property name="label">label</property>
                              </object>
                              <packing>
                                <property name="x">110</property>
                                <property name="y">20</property>
                              </packing>
                            </child>
                            <child>
                              <object class="GtkLabel" id="ISSURE_LABEL_TEXT">
                                <property name="width_request">340</property>
                                <property name="height_request">30</property>
                                <property name="visible">True</property>
                                <property name="xalign">0</property>
                                <property name="label">label</property>
                              </object>
                              <packing>
                                <property name="x">110</property>
                                <property name="y">80</property>
                              </packing>
                            </child>
                            <child>
                              <object class="GtkLabel" id="VALIDITY_LABEL_TEXT">
                                <property name="width_request">340</property>
                                <property name="height_request">30</property>
                                <property name="visible">True</property>
                                <property name="xalign">0</property>
                                <property name="label">label</property>
                              </object>
                              <packing>
                                <property name="x">110</property>
                                <property name="y">140</property>
                              </packing>
                            </child>
                          </object>
                        </child>
                      </object>
                    </child>
                    <child type="label">
                      <object class="GtkLabel" id="label2">
                        <property name="visible">True</property>
                        <property name="label">证书信息</property>
                        <property name="use_markup">True</property>
                      </object>
                    </child>
                  </object>
                  <packing>
                    <property name="x">20</property>
                    <property name="y">140</property>
                  </packing>
                </child>
              </object>
              <packing>
                <property name="tab_fill">False</property>
              </packing>
            </child>
            <child type="tab">
              <object class="GtkLabel" id="TABLE_LABEL_COMMON">
                <property name="width_request">60</property>
                <property name="height_request">15</property>
                <property name="visible">True</property>
                <property name="label">常规</property>
              </object>
            </child>
            <child>
              <object class="GtkFixed" id="fixed4">
                <property name="visible">True</property>
                <child>
                  <object class="GtkFrame" id="frame1">
                    <property name="width_request">410</property>
                    <property name="height_request">165</property>
                    <property name="visible">True</property>
                    <property name="shadow_type">out</property>
                    <child>
                      <object class="GtkAlignment" id="alignment1">
                        <property name="visible">True</property>
                        <child>
                          <object class="GtkScrolledWindow" id="SCROLLED_WINDOW_TABLE">
                            <property name="width_request">400</property>
                            <property name="height_request">182</property>
                            <property name="visible">True</property>
                            <property name="border_width">1</property>
                            <property name="hscrollbar_policy">automatic</property>
                            <property name="vscrollbar_policy">automatic</property>
                            <property name="shadow_type">out</property>
                            <child>
                              <object class="GtkTreeView" id="TREE_VIEW_CERT_INFO">
                                <property name="visible">True</property>
                                <property name="can_focus">True</property>
                              </object>
                            </child>
                          </object>
                        </child>
                      </object>
                    </child>
                    <child type="label">
                      <object class="GtkLabel" id="FRAM_TREE_VIEW_LABEL">
                        <property name="visible">True</property>
                        <property name="label">属性列表</property>
                        <property name="use_markup">True</property>
                      </object>
                    </child>
                  </object>
                  <packing>
                    <property name="x">15</property>
                    <property name="y">10</property>
                  </packing>
                </child>
                <child>
                  <object class="GtkFrame" id="frame3">
                    <property name="width_request">410</property>
                    <property name="height_request">179</property>
                    <property name="visible">True</property>
                    <property name="shadow_type">out</property>
                    <child>
                      <object class="GtkAlignment" id="alignment3">
                        <property name="visible">True</property>
                        <child>
                          <object class="GtkScrolledWindow" id="SCROLLED_WINDOW_TEXT">
                            <property name="width_request">400</property>
                            <property name="height_request">145</property>
                            <property name="visible">True</property>
                            <property name="border_width">1</property>
                            <property name="hscrollbar_policy">never</property>
                            <property name="vscrollbar_policy">automatic</property>
                            <property name="shadow_type">out</property>
                            <child>
                              <object class="GtkTextView" id="TEXT_VIEW_TEXT">
                                <property name="visible">True</property>
                                <property name="border_width">3</property>
                                <property name="editable">False</property>
                                <property name="wrap_mode">word-char</property>
                              </object>
                            </child>
                          </object>
                        </child>
                      </object>
                    </child>
                    <child type="label">
                      <object class="GtkLabel" id="FRAM_TEXT_VIEW_LABEL">
                        <property name="visible">True</property>
                        <property name="label">详细信息</property>
                        <property name="use_markup">True</property>
                      </object>
                    </child>
                  </object>
                  <packing>
                    <property name="x">15</property>
                    <property name="y">180</property>
                  </packing>
                </child>
              </object>
              <packing>
                <property name="position">1</property>
                <property name="tab_fill">False</property>
              </packing>
            </child>
            <child type="tab">
              <object class="GtkLabel" id="TABLE_LABEL_DETAIL">
                <property name="width_request">60</property>
                <property name="height_request">15</property>
                <property name="visible">True</property>
                <property name="label">详细信息</property>
              </object>
            </child>
          </object>
          <packing>
            <property name="x">5</property>
            <property name="y">5</property>
          </packing>
        </child>
      </object>
    </child>
  </object>
</interface>
)KVUI";

// 4: the blocker: an invisible popup that takes the input of the tool's
// other windows while a token operation runs.
const char kBlocker[] = R"KVUI(<?xml version="1.0" encoding="UTF-8"?>
<interface>
  <requires lib="gtk+" version="2.16"/>
  <object class="GtkWindow" id="WINDOW_MAIN">
    <property name="type">popup</property>
    <property name="default_width">0</property>
    <property name="default_height">0</property>
    <property name="border_width">0</property>
    <property name="resizable">False</property>
    <property name="deletable">False</property>
    <property name="opacity">0</property>
  </object>
</interface>
)KVUI";

}  // namespace

// The position in this array is the number that picks a definition, the same number that opens the
// comment above each string: index 3 gives kCertDetails, index 4 kBlocker. Reordering the entries,
// or inserting one before the end, therefore silently changes the window behind every later
// number, so a new definition belongs at the end. Each entry is a complete interface document with
// its own WINDOW_MAIN, and ids such as fixed1 and frame1 recur between them, so an id identifies a
// widget only within one definition. The strings have static storage, so the pointers stay valid
// for the whole run.
const char* const g_GtkGladeSet[] = {kMainWindow, kDeviceInfo, kFingerprint, kCertDetails, kBlocker};
// The number of entries, taken from the array itself so that it follows the list: with 8-byte
// pointers, 40 / 8 = 5. It has to be worked out here, where the initializer fixes the array's
// size; sizeof cannot be applied to an array declared without its bound. Valid indices run from 0
// to g_GtkGladeSetNum - 1, so 0 to 4, and the -1 that a CWindow's definitionIndex_ starts with
// lies outside them.
const u32 g_GtkGladeSetNum = sizeof g_GtkGladeSet / sizeof g_GtkGladeSet[0];
// Stops the build when an entry is added or dropped without this number being changed too, which
// is the moment to check the indices in use. It checks the count only: swapping kDeviceInfo and
// kFingerprint still gives 5 and compiles, although 1 and 2 would then build each other's window.
static_assert(sizeof g_GtkGladeSet / sizeof g_GtkGladeSet[0] == 5, "five window definitions");
