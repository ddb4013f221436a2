"""The captcha image: a real PNG that shows the stand-in's fixed code."""

import base64
import io
import random

from PIL import Image, ImageDraw, ImageFont

WIDTH = 120
HEIGHT = 40
FONT_PATH = "/usr/share/fonts/truetype/dejavu/DejaVuSans-Bold.ttf"


def _font():
    try:
        return ImageFont.truetype(FONT_PATH, 26)
    except OSError:
        # The bitmap font is small but always present, so the image still shows the code.
        return ImageFont.load_default()


def render_captcha_png(code):
    """Answers the PNG bytes of an image that shows `code` over a little noise."""
    # A fixed seed keeps the image the same from run to run, which makes failures repeatable.
    generator = random.Random(4321)
    image = Image.new("RGB", (WIDTH, HEIGHT), (244, 246, 250))
    draw = ImageDraw.Draw(image)
    for _ in range(6):
        start = (generator.randrange(WIDTH), generator.randrange(HEIGHT))
        end = (generator.randrange(WIDTH), generator.randrange(HEIGHT))
        draw.line([start, end], fill=(180, 186, 200), width=1)
    font = _font()
    step = WIDTH // (len(code) + 1)
    for index, character in enumerate(code):
        position = (step // 2 + index * step + generator.randrange(4), 4 + generator.randrange(6))
        colour = (40 + generator.randrange(60), 50 + generator.randrange(60), 120)
        draw.text(position, character, font=font, fill=colour)
    buffer = io.BytesIO()
    image.save(buffer, format="PNG")
    return buffer.getvalue()


def render_captcha_base64(code):
    return base64.b64encode(render_captcha_png(code)).decode("ascii")
