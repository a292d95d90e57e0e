#!/bin/sh
# Draws the manager tool's icons and pictures (plain shapes of our own) with
# ImageMagick. The results are committed beside this script; run it again
# from this folder after changing a shape. The tool's logo is the dialog
# service's res/Logo_Long.png, which both programs share where installed.
set -eu
im=/usr/bin/convert

# The tree's 16x16 icons and the window icon (32x32 and 16x16), as Windows icon files.
icon() { # name, sizes, then the drawing of a 32x32 canvas
  name=$1 sizes=$2; shift 2
  $im -size 32x32 xc:none "$@" -define icon:auto-resize="$sizes" "$name"
}
icon ManagerTool.ico 32,16 -fill '#2f5d8a' -draw 'roundrectangle 2,2 29,29 6,6' \
  -fill white -draw 'circle 12,16 12,10' -fill '#2f5d8a' -draw 'circle 12,16 12,13' \
  -fill white -draw 'rectangle 16,15 27,18' -draw 'rectangle 23,18 25,22'
icon DEV.ico 16 -fill '#5a6b7b' -draw 'roundrectangle 3,10 23,22 3,3' \
  -fill '#c9d3dc' -draw 'rectangle 23,12 30,20' -fill '#5a6b7b' -draw 'rectangle 25,14 27,15' \
  -draw 'rectangle 25,17 27,18' -fill '#7cc36b' -draw 'circle 8,16 8,14'
icon CONTAINER.ico 16 -fill '#c8962f' -draw 'rectangle 3,9 28,26' \
  -fill '#e6b651' -draw 'polygon 3,9 9,4 22,4 28,9' -fill '#7a5a18' -draw 'rectangle 13,13 18,16'
icon CERT.ico 16 -fill white -stroke '#4b5d6e' -strokewidth 2 -draw 'rectangle 5,3 26,28' \
  -stroke '#8a99a8' -strokewidth 1 -draw 'line 9,9 22,9' -draw 'line 9,13 22,13' \
  -stroke none -fill '#c0392b' -draw 'circle 20,22 20,18'

# The fingerprint window's finger marks, as 24-bit BMP files.
$im -size 24x24 xc:white -fill '#3d9b47' -draw 'circle 12,12 12,2' \
  -stroke white -strokewidth 3 -fill none -draw 'polyline 7,12 11,16 17,8' BMP3:FP_SUCCESS.bmp
$im -size 24x24 xc:white -fill none -stroke '#9aa5b1' -strokewidth 2 -draw 'circle 12,12 12,3' \
  BMP3:FP_NONE.bmp

# The two hands of the fingerprint window, 220x286: a palm and five fingers
# drawn as an outline, seen from the back; the left hand mirrors the right.
$im -size 220x286 xc:white -fill '#f3e3d3' -stroke '#8d6e55' -strokewidth 3 \
  -draw 'roundrectangle 22,118 62,200 18,18' \
  -draw 'roundrectangle 64,40 96,170 15,15' -draw 'roundrectangle 100,22 132,170 15,15' \
  -draw 'roundrectangle 136,34 168,170 15,15' -draw 'roundrectangle 172,64 202,175 14,14' \
  -draw 'roundrectangle 52,140 200,270 30,30' -depth 8 -define png:exclude-chunks=date,time PNG24:RightHand.png
$im RightHand.png -flop -depth 8 -define png:exclude-chunks=date,time PNG24:LeftHand.png
