#!/usr/bin/env bash
# Draws the sample advertisements of the demo with ImageMagick. The PNG files are committed;
# run this again only to change them.
set -euo pipefail
cd "$(dirname "$0")/targets"
bold=/usr/share/fonts/opentype/noto/NotoSansCJK-Bold.ttc
regular=/usr/share/fonts/opentype/noto/NotoSansCJK-Regular.ttc

# 300x250 medium rectangle: a coffee brand.
convert -size 300x250 gradient:'#F7B267-#8C3B12' \
  -fill '#FFF4E0' -draw 'circle 250,58 250,18' \
  -fill '#5A2A0C' -draw 'circle 250,58 250,34' \
  -font "$bold" -fill white -pointsize 28 -annotate +18+62 'BREW & CO.' \
  -font "$bold" -fill '#FFE8C2' -pointsize 26 -annotate +18+140 '여름 콜드브루' \
  -fill '#2B1406' -draw 'roundrectangle 18,172 200,222 10,10' \
  -font "$bold" -fill '#FFD166' -pointsize 24 -annotate +32+206 '30% 할인' \
  -strip -depth 8 PNG24:ad_brew_cafe.png

# 728x90 leaderboard: a phone launch.
convert -size 728x90 gradient:'#1F4E9E-#7B2FF7' -rotate 0 \
  -fill '#FFFFFF40' -draw 'polygon 520,0 600,0 540,90 460,90' \
  -font "$bold" -fill white -pointsize 40 -annotate +20+60 'NOVA X2' \
  -font "$regular" -fill '#DCE6FF' -pointsize 22 -annotate +230+55 '사전 예약 시작 · 무료 케이스 증정' \
  -fill '#FFD400' -draw 'roundrectangle 610,22 712,68 8,8' \
  -font "$bold" -fill '#1F1F1F' -pointsize 20 -annotate +628+53 '예약하기' \
  -strip -depth 8 PNG24:ad_nova_phone.png

# 160x600 skyscraper: an airline sale.
convert -size 160x600 gradient:'#6EC6FF-#0B3A82' \
  -fill white -draw 'ellipse 80,120 60,22 0,360' -draw 'ellipse 50,135 40,16 0,360' \
  -fill '#FFFFFF' -draw 'polygon 30,260 130,230 140,240 60,275' \
  -font "$bold" -fill white -pointsize 30 -annotate +18+340 'SKY AIR' \
  -font "$bold" -fill '#FFE066' -pointsize 24 -annotate +18+400 '김포→제주' \
  -font "$bold" -fill white -pointsize 28 -annotate +18+450 '39,000원' \
  -fill '#FF5A5F' -draw 'roundrectangle 18,500 142,550 10,10' \
  -font "$bold" -fill white -pointsize 22 -annotate +36+534 '지금 예약' \
  -strip -depth 8 PNG24:ad_sky_travel.png
